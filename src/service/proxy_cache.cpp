#include "service/proxy_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>

#include "fixed_texts.h"
#include "platform/core/beneath.h"
#include "platform/core/errno_error.h"
#include "platform/core/text.h"
#include "platform/core/unique_fd.h"
#include "platform/log/logger.h"
#include "platform/md5/md5.h"
#include "service/cache_budget.h"
#include "service/image_work.h"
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

} // namespace

std::int64_t cache_days() {
    return settings()->proxy_cache_times;
}

std::string cache_key(std::string_view url) {
    return platform::md5::md5_hex(url);
}

std::string cache_file_relative(std::string_view url, std::string_view suffix) {
    const std::string key = cache_key(url);
    return key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key + std::string(suffix);
}

std::string cache_root(const std::string& root_path) {
    // The root path is the executable's directory as the system names it: nothing to clean.
    if (root_path.empty()) {
        return "tmp/_cache";
    }
    return root_path + (root_path.back() == '/' ? "" : "/") + "tmp/_cache";
}

std::string cache_dir_for(const std::string& root_path, const std::string& key) {
    return cache_root(root_path) + "/" + key.substr(0, 2) + "/" + key.substr(2, 2);
}

bool cache_fresh(std::int64_t now_seconds, std::int64_t modified_seconds, std::int64_t days) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // A lifetime whose end lies beyond what 64 bits count is forever.
    if (days > kMax / kSecondsPerDay || modified_seconds > kMax - days * kSecondsPerDay) {
        return true;
    }
    return now_seconds <= modified_seconds + days * kSecondsPerDay;
}

namespace {

// A cache file's path as a lookup gives it: the cache root, then its place below the root,
// "<key 1-2>/<key 3-4>/<name>".
struct CachePlace {
    std::string root;
    std::string relative;
};
CachePlace place_of(const std::string& path) {
    std::size_t at = path.size();
    for (int slashes = 0; slashes < 3 && at != std::string::npos && at > 0; ++slashes) {
        at = path.rfind('/', at - 1);
    }
    if (at == std::string::npos || at == 0) {
        return {".", path};
    }
    return {path.substr(0, at), path.substr(at + 1)};
}

// Something other than a regular file where a cache file belongs (a link, a directory, a FIFO, a
// device): never read, removed so that the next reply written takes its place. A directory on
// the way that is not one (a link) is replaced when a file is written there.
void remove_foreign_entry(const std::string& path) {
    const CachePlace place = place_of(path);
    const auto slash = place.relative.rfind('/');
    auto dir =
        platform::open_beneath(place.root, place.relative.substr(0, slash), O_RDONLY | O_DIRECTORY);
    if (dir && platform::remove_at(dir->get(), place.relative.substr(slash + 1))) {
        LOG_ERROR("Cache entry {} is not a regular file: removed", path);
    }
}

// The state of a cache file, reached from the cache root without following a link. ENOENT and
// ENOTDIR both mean "no file": directories are made only when a file is written. ELOOP is a
// link on the way or at the name.
enum class EntryState { missing, regular, foreign, failed };
EntryState entry_state(const std::string& path, struct stat& st, int& err) {
    auto fd = open_cache_file(path, O_PATH);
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

// Opens a cache file: no link followed, no wait on a FIFO, and a regular file by its descriptor,
// whose state is left in `st`. On failure `err` is the errno, 0 when the entry is no regular file.
platform::UniqueFd open_regular(const std::string& path, int& err, struct stat& st) {
    auto opened = open_cache_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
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

// The latest access time given to a cache file, or time of a cache write.
std::atomic<std::int64_t> latest_use_ns{0};

std::int64_t realtime_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void raise_latest_use(std::int64_t ns) {
    std::int64_t seen = latest_use_ns.load(std::memory_order_relaxed);
    while (seen < ns && !latest_use_ns.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
}

std::int64_t access_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
}

// A hit sets its file's access time, whatever the mount's atime rule: the bound on the cache's
// size removes the least recently used files first. The modification time stays the age.
void mark_used(int fd, const struct stat& st) {
    if (const auto now = cache_use_time(access_ns(st))) {
        const timespec times[2] = {*now, {0, UTIME_OMIT}};
        static_cast<void>(::futimens(fd, times));
    }
}

} // namespace

platform::Result<CacheLookup> lookup_cache(const std::string& root_path, std::int64_t days,
                                           const std::string& url, const std::string& suffix,
                                           const platform::Clock& clock) {
    if (days <= 0) {
        return CacheLookup{};
    }
    const std::string key = cache_key(url);
    const std::string dir = cache_dir_for(root_path, key);
    std::string path = dir + "/" + key + suffix;

    struct stat st {};
    int err = 0;
    switch (entry_state(path, st, err)) {
    case EntryState::failed:
        return tl::unexpected(platform::errno_error("stat", path, err));
    case EntryState::foreign:
        remove_foreign_entry(path);
        [[fallthrough]];
    case EntryState::missing:
        service_metrics().cache_misses.inc();
        return CacheLookup{std::nullopt, std::move(path)};
    case EntryState::regular:
        break;
    }
    const std::int64_t now = whole_seconds(clock.now());
    if (!cache_fresh(now, st.st_mtim.tv_sec, days)) {
        service_metrics().cache_misses.inc();
        return CacheLookup{std::nullopt, std::move(path)};
    }

    platform::UniqueFd fd = open_regular(path, err, st);
    if (fd.get() < 0) {
        if (err == ENOENT || err == ELOOP || err == 0) {
            // Replaced since the look: taken as a miss like any other.
            service_metrics().cache_misses.inc();
            return CacheLookup{std::nullopt, std::move(path)};
        }
        return tl::unexpected(platform::errno_error("open", path, err));
    }
    LOG_INFO(fixed_texts::kHitCacheFile, dir);
    mark_used(fd.get(), st);
    auto data = read_cache_file(fd.get(), st, image_limits().max_source_bytes);
    (data ? service_metrics().cache_hits : service_metrics().cache_misses).inc();
    return CacheLookup{std::move(data), std::move(path)};
}

std::optional<std::string> peek_cache_file(std::int64_t days, const std::string& url,
                                           const std::string& suffix, std::size_t max_bytes,
                                           CacheFileState* state) {
    if (days <= 0) {
        return std::nullopt;
    }
    const std::string key = cache_key(url);
    std::string dir = cache_dir_for(tool::GetRootPath(), key);
    std::string path = dir + "/" + key + suffix;
    // Open first and look at the descriptor: one path walk, not two. The open follows no link
    // and waits on nothing; only a regular file is read.
    struct stat st {};
    int err = 0;
    platform::UniqueFd fd = open_regular(path, err, st);
    const std::int64_t now = whole_seconds(platform::system_clock().now());
    if (fd.get() < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes ||
        !cache_fresh(now, st.st_mtim.tv_sec, days)) {
        return std::nullopt;
    }
    auto data = read_cache_file(fd.get(), st, max_bytes);
    if (data) {
        mark_used(fd.get(), st);
        service_metrics().cache_hits.inc();
        LOG_INFO_NOWAIT(fixed_texts::kHitCacheFile, dir);
        if (state != nullptr) {
            *state = {std::move(path),
                      std::move(dir),
                      st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec,
                      static_cast<std::uint64_t>(st.st_size),
                      static_cast<std::uint64_t>(st.st_ino),
                      access_ns(st)};
        }
    }
    return data;
}

std::optional<timespec> cache_use_time(std::int64_t seen_ns) {
    if (seen_ns >= latest_use_ns.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    const std::int64_t now = realtime_ns();
    raise_latest_use(now);
    return timespec{static_cast<time_t>(now / 1'000'000'000),
                    static_cast<long>(now % 1'000'000'000)};
}

platform::Result<CacheLookup> getCacheFile(const std::string& url, const std::string& suffix) {
    return lookup_cache(tool::GetRootPath(), cache_days(), url, suffix, platform::system_clock());
}

platform::Result<platform::UniqueFd> open_cache_file(const std::string& path, int flags) {
    const CachePlace place = place_of(path);
    return platform::open_beneath(place.root, place.relative, flags);
}

platform::Status write_cache_file(const std::string& path, std::string_view bytes) {
    // Directories are made here, for a file that is written, never for a lookup that missed:
    // below the cache root one at a time, a link or a file in the way replaced, never followed.
    const CachePlace place = place_of(path);
    const auto slash = place.relative.rfind('/');
    const std::string name = place.relative.substr(slash + 1);
    std::string replaced_dir;
    auto root =
        tool::CheckDir(place.root).and_then([&] { return platform::open_tree_root(place.root); });
    auto dir = root.and_then([&](const platform::UniqueFd& root_fd) {
        return platform::make_dirs_beneath(root_fd.get(), place.relative.substr(0, slash), true,
                                           &replaced_dir);
    });
    if (!dir) {
        LOG_ERROR(fixed_texts::kMkdirError, dir.error().message);
        return tl::unexpected(dir.error());
    }
    if (!replaced_dir.empty()) {
        LOG_ERROR("Cache entry {}/{} is not a directory: replaced", place.root, replaced_dir);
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
        cache_budget().written(bytes.size(), replaced);
    }
    return written;
}

} // namespace service
