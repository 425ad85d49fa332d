/*
 * Path and whole-file helpers that report failures as values carrying the operation, the path and
 * the system error number. GetRootPath finds the executable's directory once and keeps it;
 * GetLogPath builds on it through join_path and CheckDir. The existence checks use the error_code
 * overloads of std::filesystem, while the readers and writers work on descriptors directly.
 */
#include "tool/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <utility>

#include "platform/core/unique_fd.h"

namespace tool {

namespace fs = std::filesystem;

namespace {

platform::Error error_of(const std::string& op, const std::string& path, std::error_code ec) {
    return platform::Error(op + " " + path + ": " + ec.message(), platform::ErrorKind::system,
                           ec.value());
}

} // namespace

std::string root_path_of(std::string_view exe_path) {
    auto slash = exe_path.rfind('/');
    if (slash == std::string_view::npos) {
        return {};
    }
    // The slash is kept, so "/opt/app/tool" gives "/opt/app/" and "/tool" gives "/".
    return std::string(exe_path.substr(0, slash + 1));
}

std::string GetRootPath() {
    // Asked on many paths, requests included: read the link once. The directory of a running
    // executable does not change (a replaced binary's link would even gain a " (deleted)" suffix).
    static const std::string root = [] {
        std::error_code ec;
        fs::path exe = fs::read_symlink("/proc/self/exe", ec);
        // A failed read is remembered too: later calls keep returning empty text for the life of
        // the process.
        return ec ? std::string() : root_path_of(exe.string());
    }();
    return root;
}

std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty()) {
        return fs::path(name).lexically_normal().string();
    }
    std::string joined = std::string(base);
    // base is not empty here, so back() is valid. Joining as text keeps an absolute name under
    // base: "/srv" and "/etc" give "/srv/etc", where the path operator / would give "/etc".
    if (joined.back() != '/') {
        joined += '/';
    }
    joined += name;
    std::string normal = fs::path(joined).lexically_normal().string();
    // lexically_normal keeps a trailing separator; joined paths never end in one.
    if (normal.size() > 1 && normal.back() == '/') {
        // The length test spares the root, which would otherwise become empty text.
        normal.pop_back();
    }
    return normal;
}

std::string GetLogPath() {
    // With an empty root path this is the relative "logs", resolved against the working directory.
    // The directory is created as a side effect, and the path is returned even when that fails.
    std::string dir = join_path(GetRootPath(), "logs");
    (void)CheckDir(dir);
    return join_path(dir, "glimmerbox.log");
}

platform::Status CheckDir(const std::string& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    // A missing path is the case this function exists to handle; any other stat failure, such as a
    // denied search, ends it here.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return tl::unexpected(error_of("stat", path, ec));
    }
    if (fs::is_directory(st)) {
        return {};
    }
    fs::create_directories(path, ec);
    if (ec) {
        return tl::unexpected(error_of("mkdir", path, ec));
    }
    // Another task may have made it meanwhile; create_directories reports that as success.
    if (!fs::is_directory(path, ec)) {
        // ec can be clear at this point, when the path exists but is something other than a
        // directory, so a fixed error code is supplied.
        return tl::unexpected(
            error_of("mkdir", path, std::make_error_code(std::errc::not_a_directory)));
    }
    return {};
}

platform::Result<bool> FileExists(const std::string& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) {
        // Only a missing file, or a link whose target is missing, counts as false. Other failures
        // stay errors, so a caller can tell "absent" from "could not look".
        if (ec == std::errc::no_such_file_or_directory) {
            return false;
        }
        return tl::unexpected(error_of("stat", path, ec));
    }
    return fs::exists(st);
}

platform::Result<std::string> GetFileContents(const std::string& path) {
    // O_NONBLOCK: a FIFO without a writer reads as empty instead of holding the caller.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        // errno is copied first because building the message may overwrite it.
        int err = errno;
        return platform::fail_errno("open " + path + ": " + platform::errno_text(err), err);
    }
    std::string content;
    char buf[65536];
    // Reads until end of file rather than trusting a reported size, which is 0 for many files
    // under /proc. An interrupted read falls through the branches and is tried again.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            content.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            int err = errno;
            return platform::fail_errno("read " + path + ": " + platform::errno_text(err), err);
        }
    }
    return content;
}

// Writes in place: O_TRUNC empties an existing file at open, so a failure later leaves it with
// only the bytes written so far. replace_file_contents keeps the old file in that case.
platform::Status PutFileContents(const std::string& path, std::string_view content) {
    // 0666 and the process umask: data files are never made executable or world-writable.
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        int err = errno;
        return platform::fail_errno("open " + path + ": " + platform::errno_text(err), err);
    }
    while (!content.empty()) {
        ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            return platform::fail_errno("write " + path + ": " + platform::errno_text(err), err);
        }
        content.remove_prefix(static_cast<size_t>(n));
    }
    // The descriptor is released before closing so that it is closed once, and the result is
    // checked because some write errors only show up at close.
    if (::close(fd.release()) != 0) {
        int err = errno;
        return platform::fail_errno("close " + path + ": " + platform::errno_text(err), err);
    }
    return {};
}

} // namespace tool
