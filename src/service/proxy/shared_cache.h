#pragma once

// The second cache level in an S3 bucket (proxy_shared_cache = <bucket>[/<prefix>]), shared by
// every instance: a local miss asks it before the upstream, with a short time limit; a picture
// made after a shared miss goes to the local cache at once and to the bucket in the background.
// Objects are named by the local cache file names under the prefix. A shared cache that fails
// (down, slow, refusing) costs a lookup at most its time limit, is logged once per outage and is
// then skipped for a few seconds at a time until it answers again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/s3/client.h"

namespace service {

struct Settings;

struct SharedCacheSettings {
    std::string bucket;
    std::string prefix; // empty or ending in "/"
    std::chrono::milliseconds timeout{2000};
    // The background writes waiting at most: beyond either bound a write is dropped (counted).
    std::size_t queue_entries = 64;
    std::size_t queue_bytes = std::size_t{64} << 20U;
    // Largest object taken from the bucket.
    std::size_t max_object_bytes = std::size_t{64} << 20U;
    // After a failure, lookups and writes skip the bucket this long.
    std::chrono::milliseconds pause_after_failure{5000};
};

class SharedCache {
public:
    SharedCache(platform::s3::Client client, SharedCacheSettings settings);
    // Ends the writer; writes still waiting are dropped.
    ~SharedCache();
    SharedCache(const SharedCache&) = delete;
    SharedCache& operator=(const SharedCache&) = delete;

    // The object of cache file `name` ("ab/cd/<key><suffix>"): its bytes, or nothing on a miss,
    // a failure or while paused. Takes at most the time limit.
    std::optional<std::string> get(std::string_view name);
    // Queues a write of `bytes` as `name`; false when it was dropped (queue full or paused).
    bool put_later(std::string name, std::string bytes);
    // Deletes the objects of `names`, and drops their queued writes. A failure (the bucket did
    // not answer, or refused) is returned: copies may be left.
    platform::Status remove(const std::vector<std::string>& names);

    // For the proxy, with the full path of a local cache file (a cache lookup's path): the
    // shared copy, when there is one; and the background write of a made picture.
    std::optional<std::string> get_file(const std::string& cache_path);
    void put_file_later(const std::string& cache_path, std::string bytes);

private:
    bool paused();
    void failed(const std::string& what, const std::string& error);
    void answered();
    void write_loop();
    std::string object_key(std::string_view name) const;

    const platform::s3::Client client_;
    const SharedCacheSettings settings_;

    std::mutex health_mutex_;
    bool failing_ = false;
    std::chrono::steady_clock::time_point resume_at_{};

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<std::pair<std::string, std::string>> queue_;
    std::size_t queued_bytes_ = 0;
    bool stopping_ = false;
    std::thread writer_;
};

// The shared cache of the settings when proxy_shared_cache is set (null otherwise). A credential
// source that cannot be loaded is an error.
platform::Result<std::shared_ptr<SharedCache>> make_shared_cache(const Settings& settings);

} // namespace service
