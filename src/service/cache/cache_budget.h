#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace service {

class CacheStore;

// What one pass over the cache found and removed.
struct CacheTrim {
    std::uint64_t files_removed = 0;
    std::uint64_t bytes_removed = 0;
    std::uint64_t bytes_left = 0;
};

// Counts the regular files of `store` (links not followed; files being written, whose names
// start with ".", left alone) and, when they pass `limit` bytes, removes the least recently used
// (oldest access time: a hit marks its file used) until at most `target` bytes are left.
CacheTrim trim_cache(CacheStore& store, std::uint64_t limit, std::uint64_t target);

// Keeps the cache under its bound as it grows: a running total of the bytes written, counted
// afresh from the disk at the first write, after `forget()` and at least every `recount` (so
// files that other hands removed or added are seen), and a trim as soon as it passes the bound.
// A trim leaves 90% of the bound, so that the next ones are not one write away, and logs one
// line. One pass runs at a time; a writer that finds one running goes on without waiting.
class CacheBudget {
public:
    // `trim(limit, target)` is one pass over the cache (trim_cache on its store); `max_bytes` is
    // the bound (proxy_cache_max_bytes of the settings of the start), 0 for none.
    using Trim = std::function<CacheTrim(std::uint64_t limit, std::uint64_t target)>;
    CacheBudget(Trim trim, std::uint64_t max_bytes,
                std::chrono::seconds recount = std::chrono::minutes(10));

    // A cache file of `bytes` was written in place of one of `replaced` bytes (0: none).
    void written(std::uint64_t bytes, std::uint64_t replaced);
    // Files went by other hands (the daily clean-up): the next write counts the disk again.
    void forget() { known_.store(false); }
    // The running total, in bytes (for tests).
    std::uint64_t total() const { return static_cast<std::uint64_t>(total_.load()); }

private:
    Trim trim_;
    const std::uint64_t max_bytes_;
    std::chrono::seconds recount_;
    std::atomic<std::int64_t> total_{0};
    std::atomic<bool> known_{false};
    std::atomic<std::int64_t> counted_at_{0}; // steady clock, seconds
    std::mutex pass_;
};

} // namespace service
