#pragma once

// The stream as queue (queue_backend = nats): the install's NATS connection, the consumer that
// does the thumbnail jobs, and the webhook's publishing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/core/error.h"
#include "platform/nats/client.h"
#include "service/intake/queue.h"
#include "service/intake/queue_files.h"
#include "service/nats_settings.h"

namespace service {

struct Settings;
class CacheStore;
// Defined where NatsQueue is.
struct NatsHealth;
struct NatsLink;

// One install's link to NATS, off until start(). The service context owns it and hands it to the
// webhook, readiness and the purge path. Start and stop are called from one thread; the rest is
// safe from any thread, also while a stop runs.
class NatsQueue {
public:
    NatsQueue();
    // Stops as stop(0) does; links whose jobs still run are left to the process exit.
    ~NatsQueue();
    NatsQueue(const NatsQueue&) = delete;
    NatsQueue& operator=(const NatsQueue&) = delete;

    // Starts connecting to the servers of `settings.nats` (a server not reachable yet is tried
    // again in the background, with one log line) and, when `thumbbucket` is set, the consumer,
    // with `handlers` and the failed directory of `dirs`; the purge stream's reader keeps its
    // place in the cache under `root_path` and removes the named files from `cache`. A setting
    // the client refuses is an error.
    platform::Status start(const Settings& settings, const RecordHandlers& handlers,
                           const QueueDirs& dirs, const std::string& root_path,
                           std::shared_ptr<CacheStore> cache);

    // Stops the consumer (see NatsWorker::stop) and closes the connection. Returns the jobs still
    // running; then the connection stays open for them until the process ends.
    std::size_t stop(std::chrono::milliseconds grace);

    // Whether start ran (and stop has not).
    bool on() const;

    // Empty while the instance can work (or the queue is off): connected, and (when it runs the
    // consumer) its stream found or made and the consumer bound; otherwise why not, in one line
    // (for /readyz).
    std::string problem() const;

    // Publishes a notification's raw body to the subject and waits for JetStream's
    // acknowledgement (a few seconds at most): on success it is stored in our stream (a stream
    // other than ours owning the subject refuses it). Failures other than a body over the
    // server's limit are logged here, a few lines per run of them.
    platform::Result<std::uint64_t> publish_notification(std::string_view body) const;

    // Whether purges go through the purge stream (the queue runs on NATS, proxy_purge is on and
    // the disk cache too).
    bool purge_stream_on() const;

    // Publishes the purge of `files` (paths under the cache root; `label` names them in the log
    // lines) to the purge stream, waiting for each acknowledgement (a few seconds at most).
    // Failures are logged here.
    platform::Status publish_purge(std::string_view label,
                                   const std::vector<std::string>& files) const;

private:
    std::shared_ptr<NatsLink> held_link() const;

    // What readiness reads; shared with the links' callbacks, which may outlive this object.
    const std::shared_ptr<NatsHealth> health_;
    // The current link, or none. Read and replaced through std::atomic_load/atomic_exchange (see
    // settings.cpp for why not std::atomic<shared_ptr>).
    std::shared_ptr<NatsLink> link_;
    // Links whose jobs were still running at a stop: kept, with their connection, to the
    // process exit.
    std::mutex kept_mutex_;
    std::unique_ptr<std::vector<std::shared_ptr<NatsLink>>> kept_;
};

} // namespace service
