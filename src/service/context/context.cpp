#include "service/context/context.h"

#include <thread>

#include "service/cache/cleanup.h"
#include "service/image_work.h"
#include "service/intake/nats_queue.h"
#include "service/intake/queue_markers.h"
#include "service/intake/queue_reaper.h"
#include "service/intake/queue_worker.h"
#include "service/nats_settings.h"
#include "service/proxy/proxy_purge.h"
#include "service/settings.h"
#include "tool/util.h"

namespace service {

ServiceContext::ServiceContext(std::string root_path, const Settings& settings,
                               std::string temp_dir)
    : root_path_(std::move(root_path)), temp_dir_(std::move(temp_dir)),
      dirs_(QueueDirs::under(root_path_)),
      cache_(std::make_shared<CacheStore>(root_path_, settings.proxy_cache_max_bytes)),
      image_gate_(make_image_gate(settings)),
      proxy_(std::make_shared<ProxyParts>(cache_, image_gate_, settings.proxy_memory_bytes)),
      callbacks_(make_callback_sender(settings)), abandoned_(std::make_unique<AbandonedWorkers>()),
      nats_(std::make_shared<NatsQueue>()) {}

ServiceContext::~ServiceContext() {
    (void)Stop(std::chrono::milliseconds(0));
    abandoned_->let_go();
}

void ServiceContext::StopCallbacks(std::chrono::milliseconds grace) {
    service::StopCallbacks(*callbacks_, grace);
}

PurgePublisher ServiceContext::purge_publisher() const {
    // Weak: the stream's consumer holds the record handlers that hold this, and must not keep
    // the queue alive.
    return {.on =
                [nats = std::weak_ptr<NatsQueue>(nats_)] {
                    const auto queue = nats.lock();
                    return queue != nullptr && queue->purge_stream_on();
                },
            .publish = [nats = std::weak_ptr<NatsQueue>(nats_)](
                           std::string_view label,
                           const std::vector<std::string>& files) -> platform::Status {
                const auto queue = nats.lock();
                if (queue == nullptr) {
                    return platform::fail(platform::ErrorKind::no_reply, "no NATS purge stream");
                }
                return queue->publish_purge(label, files);
            }};
}

platform::Status ServiceContext::Start() {
    // With the stream as queue (queue_backend = nats), its consumer does the work instead.
    const auto current = settings();
    if (!current->thumbbucket.empty() && current->queue_backend == QueueBackend::disk) {
        if (auto ok = initServer(); !ok) {
            return ok;
        }
        auto earlier_attempts = recover_taken(dirs_);
        if (auto ok = tool::CheckDir(dirs_.taken); !ok) {
            return ok;
        }
        todoSignal.restart();
        worker_ = std::make_unique<Worker>(dirs_, record_handlers_, current->work_thread,
                                           std::move(earlier_attempts));
        worker_->thread = std::thread([this] { RunMain(); });
    }
    // The proxy cache is swept whether or not thumbnails are made.
    if (!cleanup_) {
        cleanup_ = start_cleanup_loop(cache_, root_path_, temp_dir_, current->proxy_cache_times);
    }
    return {};
}

std::size_t ServiceContext::Stop(std::chrono::milliseconds grace) {
    // Both share the grace period: the clean-up first, as it ends at once.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const std::size_t cleanups_left = stop_cleanup_loop(std::move(cleanup_), grace);
    if (!worker_) {
        abandoned_->reap(deadline);
        return cleanups_left;
    }
    worker_->stopping.store(true);
    todoSignal.stop();
    worker_->thread.join();
    // Running jobs hold slots; taking them all back means every job has ended.
    if (take_back_slots(*worker_, deadline)) {
        worker_->jobs.join();
        worker_.reset();
        abandoned_->reap(deadline);
        return cleanups_left;
    }
    // A job is still running past the grace period: leave it to the process exit. Its file and
    // marker stay, and the next start counts it as unfinished.
    const auto left =
        static_cast<std::size_t>(worker_->capacity - worker_->slots_back) + cleanups_left;
    worker_->abandoned.store(true);
    worker_->jobs.stop();
    abandoned_->keep(std::move(worker_));
    // Workers given up on by earlier stops whose jobs have ended since are joined, so that no
    // finished thread is left unjoined where the process lives on (tests stop and start again).
    abandoned_->reap(deadline);
    return left;
}

} // namespace service
