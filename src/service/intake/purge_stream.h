#pragma once

// Purges for every instance (queue_backend = nats with proxy_purge on): the instance that learns
// of a purge publishes the cache files it names to the purge stream, and each instance reads
// that stream with a consumer of its own, from the last sequence it applied (kept in its cache
// folder), and removes the files. The stream keeps messages for the cache lifetime: a purge
// older than that names only files that are stale by now.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/nats/client.h"

namespace service {

class CacheStore;

// One purge as the stream carries it: a first line naming what is purged (for the log), then
// one cache file per line as a path under the cache root.
struct PurgeMessage {
    std::string label;
    std::vector<std::string> files;
};

// Messages stay well under any server's max_payload: a long list goes in several.
constexpr std::size_t kPurgeMessageLimit = std::size_t{32} * 1024;

// The messages for `files` (none when it is empty); line breaks in `label` become blanks.
std::vector<std::string> purge_messages(std::string_view label,
                                        const std::vector<std::string>& files);

// Reads a message; any line that is not a cache file name ("<2 hex>/<2 hex>/<32 hex>" and an
// optional suffix of a dot and up to 8 lower-case letters or digits) makes it an error, so that
// nothing read from the stream names a file outside the cache.
platform::Result<PurgeMessage> parse_purge_message(std::string_view text);

// The sequence file in the cache folder: the last stream sequence applied. A file that is
// missing or does not read as a number gives 0 (read from the start of the stream).
std::string purge_sequence_path(const std::string& root_path);
std::uint64_t read_purge_sequence(const std::string& path);
platform::Status write_purge_sequence(const std::string& path, std::uint64_t sequence);

struct PurgeReaderSettings {
    std::string stream;
    int replicas = 1;
    // The cache lifetime: the stream's max age.
    std::chrono::milliseconds max_age{0};
    // The install's root path with its trailing "/".
    std::string root_path;
    // The install's proxy cache, where the named files are removed.
    std::shared_ptr<CacheStore> cache;
};

// The reader of one instance. It sets the stream up (limits retention, max age), reads from the
// sequence after the last applied one and removes the named files, then stores the sequence.
// A stream whose last sequence is below the stored one was made anew: it is read from its start.
class PurgeReader {
public:
    // `client` outlives the reader. `caught_up` is called once, on the reader's thread, when
    // every purge stored before the reader was first bound has been applied.
    PurgeReader(platform::nats::Client& client, PurgeReaderSettings settings,
                std::function<void()> caught_up);
    ~PurgeReader();
    PurgeReader(const PurgeReader&) = delete;
    PurgeReader& operator=(const PurgeReader&) = delete;

    void start();
    // Ends the reading within about a second.
    void stop();

private:
    void read_loop();
    bool wait_stopping(std::chrono::milliseconds wait);
    void apply(std::string_view data, std::uint64_t sequence);

    platform::nats::Client& client_;
    const PurgeReaderSettings settings_;
    const std::function<void()> caught_up_;
    const std::string sequence_path_;
    std::uint64_t applied_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
};

} // namespace service
