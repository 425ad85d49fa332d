#include "service/cache/cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>

#include "fixed_texts.h"
#include "platform/core/errno_error.h"
#include "platform/log/logger.h"
#include "platform/md5/md5.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "tool/atomic_file.h"
#include "tool/util.h"

namespace service {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

std::int64_t whole_seconds(platform::Clock::time_point t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::int64_t realtime_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::int64_t access_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
}

// The bytes of a fresh cache file, `st` its fstat. A read error ends the read: the bytes so far
// are the data. A file larger than `limit` is no hit.
std::optional<std::string> read_cache_file(int fd, const struct stat& st, std::size_t limit) {
    const bool regular = S_ISREG(st.st_mode);
    if (regular && static_cast<std::uint64_t>(st.st_size) > limit) {
        return std::nullopt;
    }
    // One byte more than the size, so a whole file usually comes in one read.
    std::string data(regular ? static_cast<std::size_t>(st.st_size) + 1 : 65536, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (got >= limit) {
                break;
            }
            data.resize(std::min(limit, got * 2));
        }
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
        // Cache files are replaced, never grown: a short read of a regular file is its end.
        if (regular && got < data.size()) {
            break;
        }
    }
    data.resize(got);
    return data;
}

// The directory part of a relative cache path ("<key 1-2>/<key 3-4>").
std::string_view dir_part(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

std::string_view name_part(std::string_view relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// A file below the root, opened without following a link (see platform::open_beneath). Without
// a root there is no file.
platform::Result<platform::UniqueFd> open_below(int root, std::string_view relative, int flags) {
    if (root < 0) {
        return platform::fail_errno("no cache root", ENOENT);
    }
    return platform::open_beneath(root, relative, flags);
}

// What a file's name holds, reached from the cache root without following a link. ENOENT and
// ENOTDIR both mean "no file": directories are made only when a file is written. ELOOP is a
// link on the way or at the name.
enum class EntryState { missing, regular, foreign, failed };
EntryState entry_state(int root, std::string_view relative, struct stat& st, int& err) {
    auto fd = open_below(root, relative, O_PATH);
    if (!fd) {
        err = fd.error().code;
        if (err == ELOOP) {
            return EntryState::foreign;
        }
        return err == ENOENT || err == ENOTDIR ? EntryState::missing : EntryState::failed;
    }
    if (::fstat(fd->get(), &st) != 0) {
        err = errno;
        return EntryState::failed;
    }
    return S_ISREG(st.st_mode) ? EntryState::regular : EntryState::foreign;
}

// Opens a cache file for reading: no link followed, no wait on a FIFO, and a regular file by
// its descriptor, whose state is left in `st`. On failure `err` is the errno, 0 when the entry
// is no regular file.
platform::UniqueFd open_regular(int root, std::string_view relative, int& err, struct stat& st) {
    auto opened = open_below(root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) {
        err = opened.error().code;
        return {};
    }
    platform::UniqueFd fd = std::move(*opened);
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        err = 0;
        return {};
    }
    return fd;
}

bool is_hex(std::string_view text) {
    return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

} // namespace

std::string cache_key(std::string_view url) {
    return platform::md5::md5_hex(url);
}

bool is_cache_file_name(std::string_view name) {
    // "ab/cd/<32 hex><suffix>"
    constexpr std::size_t kStem = 2 + 1 + 2 + 1 + 32;
    if (name.size() < kStem || name[2] != '/' || name[5] != '/' || !is_hex(name.substr(0, 2)) ||
        !is_hex(name.substr(3, 2)) || !is_hex(name.substr(6, 32)) ||
        name.substr(0, 2) != name.substr(6, 2) || name.substr(3, 2) != name.substr(8, 2)) {
        return false;
    }
    const std::string_view suffix = name.substr(kStem);
    if (suffix.empty()) {
        return true;
    }
    return suffix.size() >= 2 && suffix.size() <= 9 && suffix.front() == '.' &&
           suffix.substr(1).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") ==
               std::string_view::npos;
}

std::string cache_file_relative(std::string_view url, std::string_view suffix) {
    const std::string key = cache_key(url);
    std::string relative;
    relative.reserve(6 + key.size() + suffix.size());
    relative.append(key, 0, 2).append("/").append(key, 2, 2).append("/").append(key);
    relative.append(suffix);
    return relative;
}

std::string cache_root(const std::string& root_path) {
    // The root path is the executable's directory as the system names it: nothing to clean.
    if (root_path.empty()) {
        return "tmp/_cache";
    }
    return root_path + (root_path.back() == '/' ? "" : "/") + "tmp/_cache";
}

bool cache_fresh(std::int64_t now_seconds, std::int64_t modified_seconds, std::int64_t days) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // A lifetime whose end lies beyond what 64 bits count is forever.
    if (days > kMax / kSecondsPerDay || modified_seconds > kMax - days * kSecondsPerDay) {
        return true;
    }
    return now_seconds <= modified_seconds + days * kSecondsPerDay;
}

CacheStore::CacheStore(const std::string& root_path, std::uint64_t max_bytes)
    : root_(cache_root(root_path)), hot_(kHotBytes, kHotFileBytes, kHotEntries),
      budget_([this](std::uint64_t limit,
                     std::uint64_t target) { return trim_cache(*this, limit, target); },
              max_bytes) {}

std::string CacheStore::path_of(std::string_view relative) const {
    std::string path = root_;
    path += '/';
    path += relative;
    return path;
}

int CacheStore::root_fd(bool stale) {
    int fd = root_fd_.load(std::memory_order_acquire);
    if (fd >= 0 && !stale) {
        return fd;
    }
    std::lock_guard lock(open_root_);
    fd = root_fd_.load(std::memory_order_relaxed);
    struct stat st {};
    if (fd >= 0 && (!stale || (::fstat(fd, &st) == 0 && st.st_nlink > 0))) {
        return fd;
    }
    // The root itself may be a link to where the cache is kept: the operator's choice of place.
    auto opened = platform::open_tree_root(root_);
    if (!opened) {
        return fd;
    }
    fd = opened->get();
    opened_.push_back(std::move(*opened));
    root_fd_.store(fd, std::memory_order_release);
    return fd;
}

void CacheStore::raise_latest_use(std::int64_t ns) {
    std::int64_t seen = latest_use_ns_.load(std::memory_order_relaxed);
    while (seen < ns &&
           !latest_use_ns_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

std::optional<timespec> CacheStore::use_time(std::int64_t seen_ns) {
    if (seen_ns >= latest_use_ns_.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    const std::int64_t now = realtime_ns();
    raise_latest_use(now);
    return timespec{static_cast<time_t>(now / 1'000'000'000),
                    static_cast<long>(now % 1'000'000'000)};
}

// A hit sets its file's access time, whatever the mount's atime rule: the bound on the cache's
// size removes the least recently used files first. The modification time stays the age.
void CacheStore::mark_used(int fd, const struct stat& st) {
    if (const auto now = use_time(access_ns(st))) {
        const timespec times[2] = {*now, {0, UTIME_OMIT}};
        static_cast<void>(::futimens(fd, times));
    }
}

void CacheStore::mark_used(std::string_view relative, std::int64_t seen_ns) {
    if (const auto now = use_time(seen_ns)) {
        const timespec times[2] = {*now, {0, UTIME_OMIT}};
        if (auto fd = open_below(root_fd(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY)) {
            static_cast<void>(::futimens(fd->get(), times));
        }
    }
}

platform::Result<CacheLookup> CacheStore::lookup(std::int64_t days, const std::string& url,
                                                 const std::string& suffix, std::size_t max_bytes,
                                                 const platform::Clock& clock) {
    if (days <= 0) {
        return CacheLookup{};
    }
    CacheLookup found;
    found.relative = cache_file_relative(url, suffix);
    found.path = path_of(found.relative);
    const auto miss = [&found] {
        service_metrics().cache_misses.inc();
        return std::move(found);
    };

    struct stat st {};
    int err = 0;
    EntryState state = entry_state(root_fd(), found.relative, st, err);
    if (state == EntryState::missing) {
        // The root may have been removed and made again since it was opened.
        const int before = root_fd_.load();
        if (root_fd(true) != before) {
            state = entry_state(root_fd(), found.relative, st, err);
        }
    }
    switch (state) {
    case EntryState::failed:
        return tl::unexpected(platform::errno_error("stat", found.path, err));
    case EntryState::foreign:
        // Something other than a regular file where a cache file belongs (a link, a directory,
        // a FIFO, a device): never read, removed so that the next reply written takes its place.
        if (auto dir = open_below(root_fd(), dir_part(found.relative), O_RDONLY | O_DIRECTORY);
            dir && platform::remove_at(dir->get(), std::string(name_part(found.relative)))) {
            LOG_ERROR("Cache entry {} is not a regular file: removed", found.path);
        }
        return miss();
    case EntryState::missing:
        return miss();
    case EntryState::regular:
        break;
    }
    if (!cache_fresh(whole_seconds(clock.now()), st.st_mtim.tv_sec, days)) {
        return miss();
    }
    platform::UniqueFd fd = open_regular(root_fd(), found.relative, err, st);
    if (fd.get() < 0) {
        if (err == ENOENT || err == ELOOP || err == 0) {
            // Replaced since the look: taken as a miss like any other.
            return miss();
        }
        return tl::unexpected(platform::errno_error("open", found.path, err));
    }
    LOG_INFO(fixed_texts::kHitCacheFile, path_of(dir_part(found.relative)));
    mark_used(fd.get(), st);
    found.data = read_cache_file(fd.get(), st, max_bytes);
    (found.data ? service_metrics().cache_hits : service_metrics().cache_misses).inc();
    return found;
}

std::optional<std::string> CacheStore::peek(std::int64_t days, const std::string& url,
                                            const std::string& suffix, std::size_t max_bytes,
                                            CacheFileState* state) {
    if (days <= 0) {
        return std::nullopt;
    }
    const std::string relative = cache_file_relative(url, suffix);
    struct stat st {};
    std::shared_ptr<const std::string> data;
    if (auto kept = still_kept(relative, st)) {
        data = std::move(kept->bytes);
    }
    if (data == nullptr) {
        // Open first and look at the descriptor: one path walk, not two. The open follows no
        // link and waits on nothing; only a regular file is read.
        int err = 0;
        platform::UniqueFd fd = open_regular(root_fd(), relative, err, st);
        if (fd.get() < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes ||
            !cache_fresh(whole_seconds(platform::system_clock().now()), st.st_mtim.tv_sec, days)) {
            return std::nullopt;
        }
        auto read = read_cache_file(fd.get(), st, max_bytes);
        if (!read) {
            return std::nullopt;
        }
        mark_used(fd.get(), st);
        data = std::make_shared<const std::string>(std::move(*read));
        hot_.keep(relative, FileIdentity::of(st), data);
    } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes ||
               !cache_fresh(whole_seconds(platform::system_clock().now()), st.st_mtim.tv_sec,
                            days)) {
        return std::nullopt;
    } else {
        mark_used(relative, access_ns(st));
    }
    service_metrics().cache_hits.inc();
    LOG_INFO_NOWAIT(fixed_texts::kHitCacheFile, path_of(dir_part(relative)));
    if (state != nullptr) {
        *state = {path_of(relative),
                  st.st_mtim.tv_sec,
                  st.st_mtim.tv_nsec,
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::uint64_t>(st.st_ino),
                  access_ns(st)};
    }
    return std::string(*data);
}

std::optional<HotFiles::Kept> CacheStore::still_kept(const std::string& relative, struct stat& st) {
    auto kept = hot_.find(relative);
    if (!kept) {
        return std::nullopt;
    }
    // The same file still at its name (the one opened safely before): one stat, no open. A
    // link on the way cannot pass for it, since it would have to lead to that very file.
    const int root = root_fd();
    if (root >= 0 && ::fstatat(root, relative.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && FileIdentity::of(st) == kept->identity) {
        return kept;
    }
    hot_.forget(relative);
    return std::nullopt;
}

std::optional<CacheFileState> CacheStore::fresh_state(std::int64_t days, const std::string& url,
                                                      const std::string& suffix) {
    if (days <= 0) {
        return std::nullopt;
    }
    const std::string relative = cache_file_relative(url, suffix);
    struct stat st {};
    if (!still_kept(relative, st)) {
        auto fd = open_below(root_fd(), relative, O_PATH);
        if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        hot_.keep(relative, FileIdentity::of(st), nullptr);
    }
    if (!cache_fresh(whole_seconds(platform::system_clock().now()), st.st_mtim.tv_sec, days)) {
        return std::nullopt;
    }
    CacheFileState state;
    state.path = path_of(relative);
    state.modified_seconds = st.st_mtim.tv_sec;
    state.modified_nanoseconds = st.st_mtim.tv_nsec;
    state.size = static_cast<std::uint64_t>(st.st_size);
    state.inode = static_cast<std::uint64_t>(st.st_ino);
    state.accessed_ns = access_ns(st);
    return state;
}

void CacheStore::note_state_hit(const CacheFileState& state) {
    mark_used(std::string_view(state.path).substr(std::min(state.path.size(), root_.size() + 1)),
              state.accessed_ns);
    service_metrics().cache_hits.inc();
    LOG_INFO_NOWAIT(fixed_texts::kHitCacheFile, dir_part(state.path));
}

platform::Status CacheStore::write(std::string_view relative, std::string_view bytes) {
    // Directories are made here, for a file that is written, never for a lookup that missed:
    // below the cache root one at a time, a link or a file in the way replaced, never followed.
    const std::string path = path_of(relative);
    const std::string name(name_part(relative));
    std::string replaced_dir;
    if (auto made = tool::CheckDir(root_); !made) {
        LOG_ERROR(fixed_texts::kMkdirError, made.error().message);
        return made;
    }
    const int root = root_fd(true);
    if (root < 0) {
        const auto error = platform::errno_error("open", root_, ENOENT);
        LOG_ERROR(fixed_texts::kMkdirError, error.message);
        return tl::unexpected(error);
    }
    auto dir = platform::make_dirs_beneath(root, dir_part(relative), true, &replaced_dir);
    if (!dir) {
        LOG_ERROR(fixed_texts::kMkdirError, dir.error().message);
        return tl::unexpected(dir.error());
    }
    if (!replaced_dir.empty()) {
        LOG_ERROR("Cache entry {}/{} is not a directory: replaced", root_, replaced_dir);
    }
    struct stat old {};
    const std::uint64_t replaced =
        ::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)
            ? static_cast<std::uint64_t>(old.st_size)
            : 0;
    auto written = tool::replace_file_contents_at(dir->get(), name, bytes, path);
    if (!written && (written.error().is_errno(EISDIR) || written.error().is_errno(ENOTEMPTY) ||
                     written.error().is_errno(EEXIST))) {
        // A directory put where the file goes: it is replaced like any foreign entry.
        LOG_ERROR("Cache entry {} is not a regular file: removed", path);
        static_cast<void>(platform::remove_at(dir->get(), name));
        written = tool::replace_file_contents_at(dir->get(), name, bytes, path);
    }
    if (written) {
        // A new file counts as used now: a hit on an older one must mark it again.
        raise_latest_use(realtime_ns());
        service_metrics().cache_written_bytes.inc(static_cast<double>(bytes.size()));
        budget_.written(bytes.size(), replaced);
    }
    return written;
}

std::size_t CacheStore::remove(const std::vector<std::string>& relative) {
    const int root = root_fd(true);
    if (root < 0) {
        return 0;
    }
    std::size_t removed = 0;
    for (const auto& file : relative) {
        // From the cache root, no link followed: a linked directory is no way out of the cache.
        auto gone = platform::unlink_beneath(root, file);
        if (!gone) {
            LOG_ERROR("Purge cache file error:{}/{}: {}", root_, file,
                      platform::errno_text(gone.error().code));
        } else if (*gone) {
            ++removed;
        }
    }
    if (removed > 0) {
        // The size bound's running total no longer holds what was removed.
        budget_.forget();
    }
    return removed;
}

bool CacheStore::remove_one(std::string_view relative) {
    const int root = root_fd();
    if (root < 0) {
        return false;
    }
    auto gone = platform::unlink_beneath(root, relative);
    return gone && *gone;
}

bool CacheStore::walk(const std::function<platform::WalkStep(const platform::WalkEntry&)>& visit) {
    const int root = root_fd(true);
    if (root < 0) {
        return false;
    }
    // A walk lists the root through a descriptor of its own: listings share a descriptor's
    // position, and two walks (the clean-up, the size bound) may run at once.
    platform::UniqueFd own(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (own.get() < 0) {
        return false;
    }
    return platform::walk_beneath(own.get(), visit);
}

} // namespace service
