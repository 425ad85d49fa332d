#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/unique_fd.h"
#include "service/cache_state.h"

namespace service {

// What one cache lookup found. Present `data` is a hit (maybe empty); otherwise a non-empty
// `path` is where the caller writes its reply, and an empty one means "write nothing" (caching
// off). A lookup that fails (the file's state cannot be read) is an error instead.
struct CacheLookup {
    std::optional<std::string> data;
    std::string path;
};

// The lifetime of proxy cache files in days from `proxy_cache_times`; 0 when caching is off
// (missing, not a decimal number, zero or negative).
std::int64_t cache_days();

// The cache key of an upstream URL: the MD5 of its text, 32 lower-case hex digits.
std::string cache_key(std::string_view url);

// <root>/tmp/_cache, and the directory of a key in it: <cache root>/<key 1-2>/<key 3-4>.
std::string cache_root(const std::string& root_path);
std::string cache_dir_for(const std::string& root_path, const std::string& key);

// The cache file of `url` with `suffix` behind its key, as a path under the cache root:
// "<key 1-2>/<key 3-4>/<key><suffix>".
std::string cache_file_relative(std::string_view url, std::string_view suffix);

// Freshness in whole seconds since 1970: fresh while now <= modified + days x 86400.
bool cache_fresh(std::int64_t now_seconds, std::int64_t modified_seconds, std::int64_t days);

// The proxy's cache lookup for `url`, in files named by its key followed by `suffix` (empty for
// proxied pictures, ".jpg" for video stills) under the root path, at the system clock's time.
// Logs "hit cache file:<directory>" on a hit. It makes no directory: a miss costs no disk. Only
// a regular file is read, never through a link; anything else at the file's name is a miss,
// removed with an error line, so that the reply written next takes its place.
platform::Result<CacheLookup> getCacheFile(const std::string& url, const std::string& suffix);

// The same with the root path, the lifetime and the clock given (for tests).
platform::Result<CacheLookup> lookup_cache(const std::string& root_path, std::int64_t days,
                                           const std::string& url, const std::string& suffix,
                                           const platform::Clock& clock);

// A hit of getCacheFile for a caller that must not wait (an I/O thread): the bytes of a fresh
// cache file of at most `max_bytes`, its hit line logged without waiting. It makes no directory
// and reports no failure: nothing means the caller does the full lookup instead. On a hit,
// `state` (when given) receives the file's state as its bytes were read.
// `days` is proxy_cache_times of the caller's settings.
std::optional<std::string> peek_cache_file(std::int64_t days, const std::string& url,
                                           const std::string& suffix, std::size_t max_bytes,
                                           CacheFileState* state = nullptr);

// The access time to give a cache file that a hit uses, for the size bound's least-recently-used
// order, when its access time is `seen_ns` (nanoseconds since 1970); nothing when no other cache
// file was used or written since: the order is right already, and a file asked again and again
// costs no system call per hit. The caller sets the time it gets.
std::optional<timespec> cache_use_time(std::int64_t seen_ns);

// Opens the cache file at `path` (as a lookup gave it) from the cache root, following no link on
// the way nor at its end: a link there fails with ELOOP (see platform::open_beneath).
platform::Result<platform::UniqueFd> open_cache_file(const std::string& path, int flags);

// Writes a reply to the cache path a lookup gave, whole or not at all, making its directories
// ("Mkdir error:..." when they cannot be made) and replacing whatever stands at the name or in
// place of a directory on the way (a link is replaced, never followed).
platform::Status write_cache_file(const std::string& path, std::string_view bytes);

} // namespace service
