#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http_client/callback_sender.h"
#include "platform/image/work_gate.h"
#include "service/cache/cache_store.h"
#include "service/forward/forward.h"
#include "service/install_files.h"
#include "service/intake/queue.h"
#include "service/intake/queue_files.h"
#include "service/intake/todo_signal.h"
#include "service/proxy/proxy_parts.h"

namespace service {

struct Settings;
struct Worker;
class AbandonedWorkers;
struct CleanupLoop;
class NatsQueue;
struct PurgePublisher;

// What the service layer keeps for one install while it runs: the disk queue (its id counter,
// its wake-up signal and its worker), the record handlers of the jobs, the proxy cache and the
// nightly clean-up, the admission to picture work, what the proxy's misses share and the
// callbacks' sender.
// `main` makes one and hands it to whatever queues notifications; tests may make several, each
// on a root of its own. Start and Stop are called from one thread.
class ServiceContext {
public:
    // `root_path`: the install's root with its trailing "/"; `settings`: those of the start,
    // for the bounds of picture work, of the proxy's memory and of the callbacks; `temp_dir`:
    // the system temporary directory, where the per-install files go.
    ServiceContext(std::string root_path, const Settings& settings,
                   std::string temp_dir = system_temp_dir());
    // Stops as Stop(0) does: jobs and clean-ups still running are left to the process exit.
    ~ServiceContext();
    ServiceContext(const ServiceContext&) = delete;
    ServiceContext& operator=(const ServiceContext&) = delete;

    const QueueDirs& queue_dirs() const { return dirs_; }
    const std::string& root_path() const { return root_path_; }
    // The proxy cache under the root, bounded by proxy_cache_max_size of the settings published
    // when the context is made; shared with whatever serves from it or writes to it, which may
    // outlive the context by a little at a stop.
    const std::shared_ptr<CacheStore>& cache() const { return cache_; }
    // The admission to picture work: thumbnails, enrichment and the proxy alike. Shared with jobs,
    // which may outlive the context at a stop.
    const std::shared_ptr<platform::image::WorkGate>& image_gate() const { return image_gate_; }
    // What the proxy's requests and its work made ahead share; shared with the latter, which
    // may outlive the context by a little at a stop.
    const std::shared_ptr<ProxyParts>& proxy() const { return proxy_; }
    // What the webhook's forwarding uses.
    Forwarding forwarding() const { return {*image_gate_, *callbacks_}; }
    // Lets the callbacks still waiting or under way end within `grace` (logged when some do not).
    void StopCallbacks(std::chrono::milliseconds grace);

    // The stream as queue (queue_backend = nats), off until `main` starts it; the webhook,
    // readiness and the purges reach it through here.
    const std::shared_ptr<NatsQueue>& nats() const { return nats_; }
    // Purges for the other instances: published to the purge stream while it is on.
    PurgePublisher purge_publisher() const;

    // Set before Start() (and before the stream's consumer starts).
    void set_record_handlers(RecordHandlers handlers) { record_handlers_ = std::move(handlers); }
    const RecordHandlers& record_handlers() const { return record_handlers_; }

    // <root>/tmp/queue, created when missing.
    platform::Result<std::string> GetQueuePath() const;
    // The next queue id; unique within a run.
    std::int64_t GetQueueId();
    // Wakes the worker.
    void Todo();
    // Writes a queue file completely under a staging name, then moves it to `path`.
    platform::Status write_queue_file(const std::string& path, std::string_view content) const;

    // Sets the id counter from the files on disk and starts the worker, both only when
    // `thumbbucket` is set and the disk is the queue, then starts the nightly clean-up of the
    // proxy cache (always). A queue directory that cannot be made is an error. Markers left by
    // an earlier run are read first: their files are taken again, or given up after 3 starts.
    platform::Status Start();
    // Ends the nightly clean-up, stops taking queue files and gives running jobs and clean-ups
    // up to `grace` to end. Returns the number of jobs and clean-ups still running then; those
    // are left to the process exit, and their queue files to the next start.
    std::size_t Stop(std::chrono::milliseconds grace);

    // Sets queueId to the largest decimal file name under the queue directory (0 when none).
    platform::Status initServer();
    // The worker: passes over the queue directory, one job per decodable file.
    void RunMain();

    std::int64_t queueId = 0;
    std::mutex queueLock;
    TodoSignal todoSignal;

private:
    const std::string root_path_;
    const std::string temp_dir_;
    const QueueDirs dirs_;
    const std::shared_ptr<CacheStore> cache_;
    const std::shared_ptr<platform::image::WorkGate> image_gate_;
    const std::shared_ptr<ProxyParts> proxy_;
    const std::unique_ptr<platform::http_client::CallbackSender> callbacks_;
    RecordHandlers record_handlers_;
    std::unique_ptr<Worker> worker_;
    std::unique_ptr<AbandonedWorkers> abandoned_;
    std::unique_ptr<CleanupLoop> cleanup_;
    const std::shared_ptr<NatsQueue> nats_;
};

} // namespace service
