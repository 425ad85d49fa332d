#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace service {

// What a fresh proxy cache file is, read from its directory entry alone: enough to tell one
// version of a reply from another without reading the bytes.
struct CacheFileState {
    std::string path;
    std::string dir;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::uint64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t accessed_ns = 0;
};

// The state of the cache file of `url` and `suffix` (getCacheFile's layout) when caching is on
// and the file is a fresh regular file; nothing otherwise. It never waits: an I/O thread may ask.
std::optional<CacheFileState> fresh_cache_file(std::int64_t days, const std::string& url,
                                               const std::string& suffix);

// A hit answered from the state alone (a 304): the file's access time is set for the size
// bound's least-recently-used order, the hit counted and its line logged without waiting.
void note_state_hit(const CacheFileState& state);

} // namespace service
