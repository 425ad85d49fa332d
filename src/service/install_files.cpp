/*
 * Reads and replaces small text files in one directory under the temporary directory. Reading and
 * writing both start by opening that directory, which creates it when missing and checks it, and
 * then reach the file relative to the resulting descriptor. The directory that was checked is
 * therefore the one used, even if its path is renamed or replaced in between.
 */
#include "service/install_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/core/errno_error.h"
#include "platform/core/sizes.h"
#include "platform/core/unique_fd.h"
#include "platform/log/logger.h"
#include "platform/md5/md5.h"
#include "tool/atomic_file.h"
#include "tool/util.h"

namespace service {

namespace {

constexpr const char* kInstallDirName = "glimmerbox";
// Per-install files are a date or a few words; anything longer is not ours.
constexpr std::size_t kMaxInstallFileBytes = 64 * platform::kKiB;

// The hash turns a root path of any length, slashes included, into 32 hex digits, so the result is
// a single file name as long as `name` holds no slash.
std::string install_file_name(const std::string& root_path, const std::string& name) {
    return platform::md5::md5_hex(root_path) + "_" + name;
}

// The per-install directory, made 0700 when missing; one that is a link, not a directory or
// not ours is refused with one error line.
platform::Result<platform::UniqueFd> open_install_dir(const std::string& temp_dir) {
    const std::string dir = tool::join_path(temp_dir, kInstallDirName);
    // EEXIST is accepted here because the type and owner are checked below on the opened
    // directory. Only a missing parent (ENOENT) is worth a second try, after CheckDir has dealt
    // with temp_dir.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) {
            return tl::unexpected(platform::errno_error("mkdir", dir, errno));
        }
        if (auto made = tool::CheckDir(temp_dir); !made) {
            return tl::unexpected(made.error());
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return tl::unexpected(platform::errno_error("mkdir", dir, errno));
        }
    }
    // O_NOFOLLOW covers only the last path component: temp_dir itself may still be reached through
    // a link.
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string refusal;
    struct stat st {};
    if (fd.get() < 0) {
        // Saved first, because the lstat below can overwrite errno.
        const int err = errno;
        // O_DIRECTORY with O_NOFOLLOW reports a link as "not a directory": ask what it is.
        struct stat link {};
        const bool is_link = ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        refusal = is_link || err == ELOOP ? "is a link" : platform::errno_text(err);
    } else if (::fstat(fd.get(), &st) != 0) {
        refusal = platform::errno_text(errno);
    } else if (st.st_uid != ::geteuid()) {
        refusal = "belongs to another user";
    }
    if (!refusal.empty()) {
        auto error =
            platform::Error(fmt::format("per-install directory {} not used: {}", dir, refusal));
        LOG_ERROR("{}", error.message);
        return tl::unexpected(std::move(error));
    }
    return fd;
}

} // namespace

std::string system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// Returns the bytes as stored, so text saved by write_install_file comes back with its CR LF. An
// empty file gives an empty string, not an error.
platform::Result<std::string> read_install_file(const std::string& temp_dir,
                                                const std::string& root_path,
                                                const std::string& name) {
    auto dir = open_install_dir(temp_dir);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    const std::string file = install_file_name(root_path, name);
    const std::string shown = tool::join_path(tool::join_path(temp_dir, kInstallDirName), file);
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO, and
    // O_NOFOLLOW makes it fail on a link.
    platform::UniqueFd fd(
        ::openat(dir->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return tl::unexpected(platform::errno_error("open", shown, errno));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            // Checked after each append, so a file of exactly 65536 bytes passes, and a longer one
            // is given up with at most one extra buffer held (65536 + 4096 bytes).
            if (content.size() > kMaxInstallFileBytes) {
                return platform::fail(
                    fmt::format("read {}: larger than {} bytes", shown, kMaxInstallFileBytes));
            }
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            // An interrupted read (EINTR) matches no branch and simply goes round the loop again.
            return tl::unexpected(platform::errno_error("read", shown, errno));
        }
    }
}

platform::Status write_install_file(const std::string& temp_dir, const std::string& root_path,
                                    const std::string& name, std::string_view text) {
    auto dir = open_install_dir(temp_dir);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    const std::string file = install_file_name(root_path, name);
    const std::string shown = tool::join_path(tool::join_path(temp_dir, kInstallDirName), file);
    // A file that cannot be written is not reported: the next start-up simply cleans again.
    (void)tool::replace_file_contents_at(dir->get(), file, std::string(text) + "\r\n", shown);
    return {};
}

} // namespace service
