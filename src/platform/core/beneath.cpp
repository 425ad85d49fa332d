/*
 * Opens, creates, removes and walks entries below an open directory, working from descriptors and
 * names so that links in a path are not followed. Relative paths are first split into plain names;
 * opening then takes one openat2 call where the kernel offers it, and a descent name by name where
 * it does not. Creating, emptying and walking directories share the step that opens a single
 * subdirectory. The low-level helpers report failure through errno, which must be read before
 * another call changes it. The only state kept between calls is the flag saying that openat2 is
 * unavailable.
 */
#include "platform/core/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/core/errno_error.h"

namespace platform {

namespace {

// Set once the kernel said it has no openat2 (or a filter refuses it): every later call walks.
std::atomic<bool> no_openat2{false};

// The error names `shown` when the caller gave one, so that a message can carry a fuller path than
// the one being resolved.
tl::unexpected<Error> failure(std::string_view op, std::string_view relative,
                              std::string_view shown, int err) {
    return tl::unexpected(errno_error(op, shown.empty() ? relative : shown, err));
}

// The names of `relative`, or nothing when it is not a plain relative path.
bool split_names(std::string_view relative, std::vector<std::string>& names) {
    if (relative.empty()) {
        return false;
    }
    for (;;) {
        const auto slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        // An empty name stands for a leading, doubled or trailing slash, so "/a", "a//b" and "a/"
        // are refused along with "." and "..". On refusal `names` may already hold the earlier
        // parts.
        if (name.empty() || name == "." || name == "..") {
            return false;
        }
        names.emplace_back(name);
        if (slash == std::string_view::npos) {
            return true;
        }
        relative.remove_prefix(slash + 1);
    }
}

// Repeats an open interrupted by a signal; after any other failure errno is left for the caller.
int retrying_openat(int dir_fd, const char* name, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::openat(dir_fd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory `name` in `dir_fd`, not through a link. A link fails with ELOOP, as openat2
// says it (open(2) says ENOTDIR when O_DIRECTORY meets a link it does not follow).
UniqueFd open_subdirectory(int dir_fd, const std::string& name) {
    UniqueFd fd(retrying_openat(dir_fd, name.c_str(), kDirectoryFlags, 0));
    if (fd.get() < 0 && errno == ENOTDIR) {
        struct stat st {};
        // fstatat may itself change errno, which is why both branches set it again.
        // make_dirs_beneath depends on ELOOP to tell a link from a plain file.
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            errno = ELOOP;
        } else {
            errno = ENOTDIR;
        }
    }
    return fd;
}

// Removes everything in the open directory `fd`, `depth` levels of nesting at most.
bool empty_directory(int fd, int depth) {
    // Reports the limit through errno, since the callers build their error from it.
    if (depth <= 0) {
        errno = ELOOP;
        return false;
    }
    // closedir closes the descriptor given to fdopendir, so the listing gets a copy and `fd` stays
    // open for the removals below.
    const int listed = ::dup(fd);
    if (listed < 0) {
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
    if (!dir) {
        ::close(listed);
        return false;
    }
    // The copy shares the position of `fd`, which an earlier listing may have moved.
    ::rewinddir(dir.get());
    // All names are collected before the first removal, because changing a directory while reading
    // it leaves open which entries readdir still returns.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    for (const auto& name : names) {
        // Plain removal is tried first: it takes away a link itself, not its target. An entry that
        // is already gone counts as removed.
        if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) {
            continue;
        }
        // Linux answers EISDIR for a directory, POSIX names EPERM. EPERM can also concern a file;
        // opening it as a directory then fails and ends the removal.
        if (errno != EISDIR && errno != EPERM) {
            return false;
        }
        UniqueFd sub = open_subdirectory(fd, name);
        if (sub.get() < 0 || !empty_directory(sub.get(), depth - 1)) {
            return false;
        }
        // Only an empty directory can be removed this way, so its contents had to go first.
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            return false;
        }
    }
    return true;
}

// The directory being removed uses the first level, so it may hold 63 further levels. Reaching the
// limit is an error, and what was removed by then stays removed.
constexpr int kMaxRemovedDepth = 64;

} // namespace

// For "a/b/c" it opens "a", then "b" inside it, then "c" with the caller's flags. No step hands
// the kernel more than one name, so refusing links at each step covers the whole path.
Result<UniqueFd> open_beneath_walking(int dir_fd, std::string_view relative, int flags, mode_t mode,
                                      std::string_view shown) {
    std::vector<std::string> names;
    if (!split_names(relative, names)) {
        return failure("open", relative, shown, EXDEV);
    }
    UniqueFd current;
    int at = dir_fd;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        UniqueFd next = open_subdirectory(at, names[i]);
        if (next.get() < 0) {
            return failure("open", relative, shown, errno);
        }
        // `at` only borrows the descriptor that `current` owns, so both must move on together.
        // `dir_fd` remains the caller's.
        current = std::move(next);
        at = current.get();
    }
    UniqueFd last(retrying_openat(at, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (last.get() < 0) {
        return failure("open", relative, shown, errno);
    }
    return last;
}

Result<UniqueFd> open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode,
                              std::string_view shown) {
    std::vector<std::string> names;
    // Checked before either way of opening, so both refuse the same paths. RESOLVE_BENEATH alone
    // would accept "a/../b", which does not leave the directory.
    if (!split_names(relative, names)) {
        return failure("open", relative, shown, EXDEV);
    }
    if (!no_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        // openat2 rejects a mode when nothing is to be created, where openat ignores it.
        how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
        // A link anywhere in the path fails with ELOOP, even one whose target lies beneath the
        // directory.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        const std::string path(relative);
        long fd = -1;
        do {
            fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0) {
            return UniqueFd(static_cast<int>(fd));
        }
        // ENOSYS: an older kernel; EPERM: a seccomp filter that does not know the call.
        if (errno != ENOSYS && errno != EPERM) {
            return failure("open", relative, shown, errno);
        }
        // Relaxed order is enough because the flag guards no other data; a thread that still reads
        // false merely tries the call once more.
        no_openat2.store(true, std::memory_order_relaxed);
    }
    return open_beneath_walking(dir_fd, relative, flags, mode, shown);
}

// Without O_NOFOLLOW the root itself may be a link; the ban on links starts below it.
Result<UniqueFd> open_tree_root(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return tl::unexpected(errno_error("open", root, errno));
    }
    return fd;
}

Result<UniqueFd> open_beneath(const std::string& root, std::string_view relative, int flags,
                              mode_t mode) {
    auto root_fd = open_tree_root(root);
    if (!root_fd) {
        return tl::unexpected(root_fd.error());
    }
    // Used for error messages only; the opening goes through the root's descriptor.
    const std::string shown = root + "/" + std::string(relative);
    return open_beneath(root_fd->get(), relative, flags, mode, shown);
}

// Removes a file, a link or a whole directory tree, and succeeds when nothing is there. `name` is
// not split or checked here, so it must be a single plain name, as make_dirs_beneath passes it.
Status remove_at(int dir_fd, const std::string& name) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
        return {};
    }
    if (errno != EISDIR && errno != EPERM) {
        return tl::unexpected(errno_error("remove", name, errno));
    }
    UniqueFd sub = open_subdirectory(dir_fd, name);
    if (sub.get() < 0 || !empty_directory(sub.get(), kMaxRemovedDepth)) {
        return tl::unexpected(errno_error("remove", name, errno));
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return tl::unexpected(errno_error("remove", name, errno));
    }
    return {};
}

// Opens each level and creates it only when it is missing, so existing directories are reused. The
// result is the descriptor of the last one. On failure, directories already made are left in
// place.
Result<UniqueFd> make_dirs_beneath(int dir_fd, std::string_view relative, bool replace_links,
                                   std::string* replaced) {
    std::vector<std::string> names;
    if (!split_names(relative, names)) {
        return failure("mkdir", relative, {}, EXDEV);
    }
    UniqueFd current;
    int at = dir_fd;
    std::string walked;
    for (const auto& name : names) {
        walked += (walked.empty() ? "" : "/") + name;
        UniqueFd next = open_subdirectory(at, name);
        // Made when missing; another hand may make it at the same moment.
        if (next.get() < 0 && errno == ENOENT) {
            // EEXIST is no failure yet: the open that follows decides whether what is there now is
            // a directory.
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
                return failure("mkdir", walked, {}, errno);
            }
            next = open_subdirectory(at, name);
        }
        // Only a link is replaced. A plain file in the way gives ENOTDIR and fails even with
        // `replace_links`. `replaced` is not written when no link was met.
        if (next.get() < 0 && errno == ELOOP && replace_links) {
            if (auto removed = remove_at(at, name); !removed) {
                return tl::unexpected(removed.error());
            }
            if (replaced != nullptr) {
                *replaced = walked;
            }
            if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
                return failure("mkdir", walked, {}, errno);
            }
            next = open_subdirectory(at, name);
        }
        if (next.get() < 0) {
            return failure("mkdir", walked, {}, errno);
        }
        current = std::move(next);
        at = current.get();
    }
    return current;
}

// Opens the parent directory and removes the last name inside it: "a/b/c" opens "a/b" and unlinks
// "c". True means this call removed it, false that it was not there.
Result<bool> unlink_beneath(int dir_fd, std::string_view relative) {
    const auto slash = relative.rfind('/');
    UniqueFd parent;
    int at = dir_fd;
    if (slash != std::string_view::npos) {
        auto opened =
            open_beneath(dir_fd, relative.substr(0, slash), O_RDONLY | O_DIRECTORY, 0, relative);
        if (!opened) {
            // ENOTDIR means that a part of the path is not a directory, so nothing can exist below
            // it.
            if (opened.error().is_errno(ENOENT) || opened.error().is_errno(ENOTDIR)) {
                return false;
            }
            return tl::unexpected(opened.error());
        }
        parent = std::move(*opened);
        at = parent.get();
    }
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    std::vector<std::string> check;
    // The last name was not part of the path opened above, so it needs its own check: "a/" leaves
    // an empty name and "a/.." leaves "..".
    if (!split_names(name, check)) {
        return failure("remove", relative, {}, EXDEV);
    }
    // Without AT_REMOVEDIR a directory is not removed but reported as an error.
    if (::unlinkat(at, name.c_str(), 0) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return failure("remove", relative, {}, errno);
}

namespace {

// The entries of one open directory, in byte order.
std::vector<std::string> sorted_entries(int fd) {
    std::vector<std::string> names;
    const int listed = ::dup(fd);
    // A directory that cannot be listed gives no names, so the walk treats it like an empty one.
    if (listed < 0) {
        return names;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
    if (!dir) {
        ::close(listed);
        return names;
    }
    // The copy shares the position of `fd`, which an earlier listing may have moved.
    ::rewinddir(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Visits a directory before its contents, which lets the visitor skip it. False means only that
// the visitor asked to stop; entries that vanish or cannot be opened are passed over.
bool walk_directory(int fd, const std::string& prefix,
                    const std::function<WalkStep(const WalkEntry&)>& visit, int depth_left) {
    for (const auto& name : sorted_entries(fd)) {
        struct stat st {};
        // Links are not followed, so a link to a directory is shown as a link and not entered.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        std::string relative = prefix;
        if (!relative.empty()) {
            relative += '/';
        }
        relative += name;
        const WalkStep step = visit(WalkEntry{fd, name, relative, st});
        if (step == WalkStep::stop) {
            return false;
        }
        // With 0 levels left a directory is still visited but not entered, so a `max_depth` of 0
        // covers just the root's own entries and 1 adds their children.
        if (step == WalkStep::skip || !S_ISDIR(st.st_mode) || depth_left <= 0) {
            continue;
        }
        // Entered by its descriptor, not its name: what is entered is what was looked at, or
        // nothing when a link took its place meanwhile.
        UniqueFd sub = open_subdirectory(fd, name);
        if (sub.get() < 0) {
            continue;
        }
        // A stop deep in the tree is passed up through each level, ending the whole walk.
        if (!walk_directory(sub.get(), relative, visit, depth_left - 1)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The empty prefix makes paths relative to the root: "a", then "a/b", with no leading slash.
bool walk_beneath(int root_fd, const std::function<WalkStep(const WalkEntry&)>& visit,
                  int max_depth) {
    return walk_directory(root_fd, std::string(), visit, max_depth);
}

} // namespace platform
