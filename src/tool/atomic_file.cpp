/*
 * Replaces a file by writing a temporary file in the same directory and renaming it over the
 * target. replace_file_contents opens the parent directory and hands its descriptor to
 * replace_file_contents_at, which does the work relative to that descriptor. The order is fixed:
 * create, write, close, rename, and a failure in a later step removes the temporary file.
 */
#include "tool/atomic_file.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "platform/core/errno_error.h"
#include "platform/core/unique_fd.h"

namespace tool {

namespace {

// A name no other writer uses at the same moment: pid, a counter and random bits. Starting with
// "." keeps it apart from every name the caller writes.
std::string temporary_name(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    // The generator is per thread and so needs no lock; the counter is shared by all threads and
    // therefore atomic.
    thread_local std::mt19937 bits{std::random_device{}()};
    return fmt::format(".{}.{}-{}-{:08x}.tmp", name, ::getpid(), counter.fetch_add(1), bits());
}

platform::Status write_all(int fd, std::string_view content, const std::string& shown) {
    while (!content.empty()) {
        // write may take fewer bytes than offered: if it takes 4 of 10, the loop goes round again
        // with the remaining 6.
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return tl::unexpected(platform::errno_error("write", shown, errno));
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    // For "/name" the part before the slash is empty, so the root has to be given explicitly.
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

platform::Status replace_file_contents_at(int dir_fd, const std::string& name,
                                          std::string_view content, const std::string& shown_path) {
    std::string temp;
    platform::UniqueFd fd;
    // O_EXCL makes openat fail with EEXIST when the name is taken, and only that error earns
    // another name, up to eight in all.
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
        temp = temporary_name(name);
        fd = platform::UniqueFd(::openat(
            dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (fd.get() < 0 && errno != EEXIST) {
            return tl::unexpected(platform::errno_error("open", shown_path, errno));
        }
    }
    if (fd.get() < 0) {
        return tl::unexpected(platform::errno_error("open", shown_path, EEXIST));
    }
    auto written = write_all(fd.get(), content, shown_path);
    // release gives up ownership first, so the destructor cannot close the same descriptor again.
    // close can report a delayed write error, so it has to succeed before the rename.
    if (written && ::close(fd.release()) != 0) {
        written = tl::unexpected(platform::errno_error("close", shown_path, errno));
    }
    if (written && ::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        written = tl::unexpected(platform::errno_error("rename", shown_path, errno));
    }
    // The error is already stored in written, so unlinkat may change errno without losing the
    // cause.
    if (!written) {
        ::unlinkat(dir_fd, temp.c_str(), 0);
    }
    return written;
}

platform::Status replace_file_contents(const std::string& path, std::string_view content) {
    const std::string dir = parent_of(path);
    platform::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) {
        return tl::unexpected(platform::errno_error("open", path, errno));
    }
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return replace_file_contents_at(dir_fd.get(), name, content, path);
}

} // namespace tool
