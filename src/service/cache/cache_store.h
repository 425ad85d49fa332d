#pragma once

// The proxy cache on disk: where a URL's files lie, the lookups of the hit, pool and conditional
// paths, the writes, the removals of purge, and the walks of the clean-up and the size bound.
// Every path is taken below the cache root's descriptor, opened once, and no link is followed on
// the way nor at the end (platform/core/beneath.h): a link put in the cache leads nowhere else.

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/beneath.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/sizes.h"
#include "platform/core/unique_fd.h"
#include "service/cache/cache_budget.h"
#include "service/cache/hot_files.h"

namespace service {

// What a fresh proxy cache file is, read from its directory entry alone: enough to tell one
// version of a reply from another without reading the bytes.
struct CacheFileState {
    std::string path;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t accessed_ns = 0;
};

// What one cache lookup found. Present `data` is a hit (maybe empty); otherwise a non-empty
// `relative` is where the caller writes its reply (`path` is the same below the install), and an
// empty one means "write nothing" (caching off). A lookup that fails (the file's state cannot be
// read) is an error instead.
struct CacheLookup {
    std::optional<std::string> data;
    std::string path;
    std::string relative;
};

// The cache key of an upstream URL: the MD5 of its text, 32 lower-case hex digits.
std::string cache_key(std::string_view url);

// The cache file of `url` with `suffix` behind its key, as a path under the cache root:
// "<key 1-2>/<key 3-4>/<key><suffix>".
std::string cache_file_relative(std::string_view url, std::string_view suffix);

// Whether `name` is a cache file's path under the cache root, as cache_file_relative lays them
// out: "ab/cd/<32 hex><suffix>", the suffix empty or "." and 1 to 8 lower-case letters or digits.
bool is_cache_file_name(std::string_view name);

// <root>/tmp/_cache, the cache root under an install's root path.
std::string cache_root(const std::string& root_path);

// Freshness in whole seconds since 1970: fresh while now <= modified + days x 86400.
bool cache_fresh(std::int64_t now_seconds, std::int64_t modified_seconds, std::int64_t days);

// `days` below is the lifetime of cache files (proxy_cache_times of the caller's settings); 0
// or less is caching off: every lookup misses and names no file to write.
class CacheStore {
public:
    // The cache of the install at `root_path`, bounded by `max_bytes` (0: unbounded).
    CacheStore(const std::string& root_path, std::uint64_t max_bytes);
    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;

    // The cache root: <root path>/tmp/_cache.
    const std::string& root() const { return root_; }
    // `relative` (a path under the root) as a path.
    std::string path_of(std::string_view relative) const;

    // The pool path's lookup for `url`, in the file named by its key followed by `suffix`
    // (empty for proxied pictures, ".jpg" for video stills), at `clock`'s time. Logs "hit cache
    // file:<directory>" on a hit. It makes no directory: a miss costs no disk. Only a regular
    // file is read; anything else at the file's name is a miss, removed with an error line, so
    // that the reply written next takes its place. Reads at most `max_bytes`.
    platform::Result<CacheLookup> lookup(std::int64_t days, const std::string& url,
                                         const std::string& suffix, std::size_t max_bytes,
                                         const platform::Clock& clock);

    // A hit for a caller that must not wait (an I/O thread): the bytes of a fresh cache file of
    // at most `max_bytes`, its hit line logged without waiting. It makes no directory and
    // reports no failure: nothing means the caller does the full lookup instead. On a hit,
    // `state` (when given) receives the file's state as its bytes were read.
    std::optional<std::string> peek(std::int64_t days, const std::string& url,
                                    const std::string& suffix, std::size_t max_bytes,
                                    CacheFileState* state = nullptr);

    // The state of the cache file of `url` and `suffix` when it is a fresh regular file; nothing
    // otherwise. It never waits: an I/O thread may ask.
    std::optional<CacheFileState> fresh_state(std::int64_t days, const std::string& url,
                                              const std::string& suffix);

    // A hit answered from the state alone (a 304): the file marked used, the hit counted and
    // its line logged without waiting.
    void note_state_hit(const CacheFileState& state);

    // Writes a reply to `relative` (as a lookup named it), whole or not at all, making its
    // directories ("Mkdir error:..." when they cannot be made) and replacing whatever stands at
    // the name or in place of a directory on the way (a link is replaced, never followed).
    platform::Status write(std::string_view relative, std::string_view bytes);

    // Removes the files at `relative` paths; a file already gone is no failure. Gives how many
    // went; the size bound counts the disk again at its next write.
    std::size_t remove(const std::vector<std::string>& relative);

    // Removes the one file at `relative`, quietly: whether it went (the size bound's pass).
    bool remove_one(std::string_view relative);

    // Visits every entry below the root (platform::walk_beneath); false when the walk was
    // stopped or there is no cache root (yet).
    bool walk(const std::function<platform::WalkStep(const platform::WalkEntry&)>& visit);

    // The size bound over this cache.
    CacheBudget& budget() { return budget_; }

    // The access time to give a cache file that a hit uses, for the size bound's
    // least-recently-used order, when its access time is `seen_ns` (nanoseconds since 1970);
    // nothing when no other cache file was used or written since: the order is right already,
    // and a file asked again and again costs no system call per hit.
    std::optional<timespec> use_time(std::int64_t seen_ns);

private:
    // Files that hits ask for again and again are known from one stat, and small ones served
    // from memory (HotFiles): this much in all, files up to the quick hit's bound, and this many
    // files (about 200 bytes each besides their bytes).
    static constexpr std::size_t kHotBytes = 32 * platform::kMiB;
    static constexpr std::size_t kHotFileBytes = 256 * platform::kKiB;
    static constexpr std::size_t kHotEntries = 16384;

    // The cache root's descriptor, -1 when there is no root (yet). Opened once; opened again
    // when `stale` and the held one names a directory that was removed (an operator or a test
    // emptied the cache), so that a miss heals what a removed root would otherwise turn into
    // misses for ever.
    int root_fd(bool stale = false);
    void mark_used(int fd, const struct stat& st);
    // The same for a file known by its name below the root and its access time.
    void mark_used(std::string_view relative, std::int64_t seen_ns);
    // What is kept in memory for `relative` while the file at that name is the one it was
    // taken from (its state left in `st`); nothing otherwise.
    std::optional<HotFiles::Kept> still_kept(const std::string& relative, struct stat& st);
    void raise_latest_use(std::int64_t ns);

    std::string root_;
    std::atomic<int> root_fd_{-1};
    std::mutex open_root_;
    // Every root descriptor opened: a replaced one stays open while other threads may use it.
    std::vector<platform::UniqueFd> opened_;
    // The latest access time given to a cache file, or time of a cache write.
    std::atomic<std::int64_t> latest_use_ns_{0};
    HotFiles hot_;
    CacheBudget budget_;
};

} // namespace service
