#include "service/intake/nats_worker.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "fixed_texts.h"
#include "platform/log/logger.h"
#include "service/intake/queue_files.h"
#include "service/service_metrics.h"
#include "structs/decode.h"

namespace service {

namespace {

// As the disk queue: a message delivered this many times without finishing is given up.
constexpr std::uint64_t kMaxDeliveries = 3;
// The webhook's body limit: a larger message is no notification.
constexpr std::size_t kMaxNotificationBytes = 2048000;
// A fetch waits at most this long for messages, so that a stop is seen within it.
constexpr std::chrono::milliseconds kLongestFetchWait{500};
// Pause after a failed set-up or fetch before the next try.
constexpr std::chrono::seconds kSetUpRetry{2};

using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A quarter of the acknowledgement wait at most: the fetch loop's turns stay well inside it.
std::chrono::milliseconds fetch_wait(std::chrono::milliseconds ack_wait) {
    return std::clamp(ack_wait / 4, std::chrono::milliseconds(50), kLongestFetchWait);
}

// A delivery older than this (from the fetch request that brought it) is not started: the
// server's wait for it may run out before the first renewal reaches it.
std::chrono::milliseconds stale_after(std::chrono::milliseconds ack_wait) {
    return ack_wait * 3 / 4;
}

} // namespace

struct NatsWorker::InFlight {
    std::mutex mutex;
    platform::nats::Message message;
    bool settled = false;
    // When the fetch that brought it was sent: the server's acknowledgement wait started later.
    Clock::time_point asked;
    // When the acknowledgement wait was last restarted (the fetch, then each renewal).
    Clock::time_point renewed;
};

NatsWorker::NatsWorker(platform::nats::Client& client, NatsSettings settings, int work_threads,
                       RecordHandlers handlers, std::string failed_dir, SetUpReport report_set_up)
    : client_(client), settings_(std::move(settings)), handlers_(std::move(handlers)),
      report_set_up_(std::move(report_set_up)), failed_dir_(std::move(failed_dir)),
      capacity_(std::max(work_threads, 1)), slots_(capacity_),
      jobs_(static_cast<std::size_t>(std::min(capacity_, 256))) {}

NatsWorker::~NatsWorker() {
    if (fetcher_.joinable() || beater_.joinable()) {
        (void)stop(std::chrono::milliseconds(0));
    }
}

void NatsWorker::start() {
    fetcher_ = std::thread([this] { fetch_loop(); });
    beater_ = std::thread([this] { beat_loop(); });
}

bool NatsWorker::wait_stopping(std::chrono::milliseconds wait) {
    std::unique_lock lock(stop_mutex_);
    return stop_cv_.wait_for(lock, wait, [this] { return stopping_; });
}

void NatsWorker::fetch_loop() {
    std::optional<platform::nats::PullConsumer> consumer;
    std::string last_error;
    // One line per distinct error, not one per attempt; readiness learns each one.
    auto report = [&last_error, this](const std::string& problem, const std::string& error) {
        if (report_set_up_) {
            report_set_up_(problem + ": " + error);
        }
        if (error != last_error) {
            LOG_ERROR("NATS consumer error:{}", error);
            last_error = error;
        }
    };
    const auto wait = fetch_wait(settings_.ack_wait);
    const auto hold_limit = stale_after(settings_.ack_wait);
    const std::string stream_problem = "the NATS stream " + settings_.stream + " is not ready";
    const std::string consumer_problem = "the NATS consumer " + settings_.durable + " is not bound";
    // The loop's last turn: a turn far longer than its own waits means the process was held
    // (stopped, or starved of CPU).
    std::optional<Clock::time_point> last_turn;
    while (!wait_stopping(std::chrono::milliseconds(0))) {
        if (consumer && last_turn) {
            if (const auto held = Clock::now() - *last_turn; held > hold_limit) {
                // What the library received meanwhile may be deliveries whose wait has run out
                // and that the server gave to another instance: a new subscription leaves them.
                LOG_ERROR("NATS consumer {} was held {:.1f} s (the process was paused or "
                          "starved), longer than {:.1f} s of the ack wait: deliveries received "
                          "meanwhile are left to the server, which hands them on",
                          settings_.durable, seconds_of(held), seconds_of(hold_limit));
                consumer.reset();
            }
        }
        last_turn = Clock::now();
        if (!client_.connected()) {
            wait_stopping(std::chrono::milliseconds(200));
            continue;
        }
        if (!consumer) {
            auto stream =
                client_.ensure_stream({settings_.stream, settings_.subject, settings_.replicas});
            if (!stream) {
                report(stream_problem, stream.error().message);
                wait_stopping(kSetUpRetry);
                continue;
            }
            if (stream->created) {
                LOG_INFO("NATS stream {} created: file storage, work-queue retention, subject {}, "
                         "{} replica(s)",
                         settings_.stream, settings_.subject, settings_.replicas);
            }
            for (const auto& difference : stream->differences) {
                LOG_INFO("NATS stream {} is used as it is, although its {}", settings_.stream,
                         difference);
            }
            auto made = client_.pull_consumer({.stream = settings_.stream,
                                               .durable = settings_.durable,
                                               .subject = settings_.subject,
                                               .ack_wait = settings_.ack_wait});
            if (!made) {
                report(consumer_problem, made.error().message);
                wait_stopping(kSetUpRetry);
                continue;
            }
            for (const auto& difference : made->differences) {
                LOG_INFO("NATS consumer {} is used as it is, although its {}", settings_.durable,
                         difference);
            }
            consumer = std::move(made->consumer);
            last_error.clear();
            if (report_set_up_) {
                report_set_up_({});
            }
            LOG_INFO("NATS consumer {} takes notifications from stream {}", settings_.durable,
                     settings_.stream);
            last_turn = Clock::now();
        }
        // One free slot at least, then every slot free now: the batch never exceeds them.
        if (!slots_.try_acquire_for(std::chrono::milliseconds(100))) {
            continue;
        }
        int batch = 1;
        while (batch < capacity_ && slots_.try_acquire()) {
            ++batch;
        }
        const auto asked = Clock::now();
        auto messages = consumer->fetch(batch, wait);
        const int taken = messages ? static_cast<int>(messages->size()) : 0;
        slots_.release(batch - taken);
        if (!messages) {
            if (client_.connected()) {
                // The consumer or its stream may have gone: set them up again.
                report(consumer_problem, messages.error().message);
                consumer.reset();
            }
            wait_stopping(std::chrono::milliseconds(200));
            continue;
        }
        for (auto& message : *messages) {
            dispatch(std::move(message), asked); // holds one of the slots until its job ends
        }
    }
}

void NatsWorker::dispatch(platform::nats::Message message, Clock::time_point asked) {
    const auto& metrics = service_metrics();
    metrics.nats_fetched.inc();
    if (message.deliveries() > 1) {
        metrics.nats_redelivered.inc();
    }
    if (wait_stopping(std::chrono::milliseconds(0))) {
        // Came in while stopping: another instance takes it at once.
        (void)message.nak();
        metrics.nats_naked.inc();
        slots_.release();
        return;
    }
    auto job = std::make_shared<InFlight>();
    job->message = std::move(message);
    job->asked = asked;
    job->renewed = asked;
    {
        std::lock_guard lock(running_mutex_);
        running_.insert(job);
    }
    metrics.jobs_running.inc();
    boost::asio::post(jobs_, [this, job] {
        // The slot goes back however the job ends.
        struct Finish {
            NatsWorker& worker;
            const std::shared_ptr<InFlight>& job;
            ~Finish() {
                {
                    std::lock_guard lock(worker.running_mutex_);
                    worker.running_.erase(job);
                }
                service_metrics().jobs_running.dec();
                worker.slots_.release();
            }
        } finish{*this, job};
        try {
            run_job(*job);
        } catch (const std::exception& e) {
            LOG_ERROR(fixed_texts::kQueueJobFailed, e.what());
            if (settle(*job, [](auto& m) { return m.ack(); })) {
                service_metrics().nats_acked.inc();
            }
        } catch (...) {
            LOG_ERROR(fixed_texts::kQueueJobFailed, "unknown error");
            if (settle(*job, [](auto& m) { return m.ack(); })) {
                service_metrics().nats_acked.inc();
            }
        }
    });
}

template <class Fn> bool NatsWorker::settle(InFlight& job, Fn fn) {
    std::lock_guard lock(job.mutex);
    if (job.settled) {
        return false;
    }
    job.settled = true;
    if (const auto unrenewed = Clock::now() - job.renewed; unrenewed > settings_.ack_wait) {
        // The server may have handed the message on meanwhile, and its job may run twice.
        LOG_ERROR("Queue message answered late:stream {} sequence {} delivery {}, {:.1f} s after "
                  "its ack wait was last restarted, longer than the ack wait of {:.0f} s: the "
                  "server may have handed it to another instance",
                  settings_.stream, job.message.stream_sequence(), job.message.deliveries(),
                  seconds_of(unrenewed), seconds_of(settings_.ack_wait));
    }
    if (auto sent = fn(job.message); !sent) {
        LOG_ERROR("NATS consumer error:stream sequence {}: {}", job.message.stream_sequence(),
                  sent.error().message);
    }
    return true;
}

bool NatsWorker::still_ours(InFlight& job) {
    const auto waited = Clock::now() - job.asked;
    if (waited >= stale_after(settings_.ack_wait)) {
        // Neither acknowledged nor handed back: its wait runs out (or has), and the server gives
        // it to whichever instance asks next, this one included.
        std::lock_guard lock(job.mutex);
        job.settled = true;
        LOG_ERROR("Queue message left:stream {} sequence {} delivery {} waited {:.1f} s for its "
                  "job, too close to the ack wait of {:.0f} s: the server hands it on",
                  settings_.stream, job.message.stream_sequence(), job.message.deliveries(),
                  seconds_of(waited), seconds_of(settings_.ack_wait));
        return false;
    }
    if (waited >= settings_.ack_wait / 4) {
        // Restart the server's wait now rather than at the next beat.
        std::lock_guard lock(job.mutex);
        if (job.message.in_progress()) {
            job.renewed = Clock::now();
        }
    }
    return true;
}

void NatsWorker::give_up(InFlight& job, const char* why) {
    const std::uint64_t sequence = job.message.stream_sequence();
    const std::string name = "nats-" + settings_.stream + "-" + std::to_string(sequence);
    auto kept = keep_failed(failed_dir_, name, job.message.data());
    if (!settle(job, [](auto& m) { return m.term(); })) {
        return;
    }
    service_metrics().nats_terminated.inc();
    if (kept) {
        LOG_ERROR("Queue message given up:stream {} sequence {} {}, kept in {}", settings_.stream,
                  sequence, why, *kept);
    } else {
        LOG_ERROR("Queue message given up:stream {} sequence {} {}, not kept: {}", settings_.stream,
                  sequence, why, kept.error().message);
    }
}

void NatsWorker::run_job(InFlight& job) {
    if (!still_ours(job)) {
        return;
    }
    const auto& metrics = service_metrics();
    const std::uint64_t sequence = job.message.stream_sequence();
    const std::uint64_t deliveries = job.message.deliveries();
    if (deliveries > kMaxDeliveries) {
        give_up(job, "delivered 3 times without finishing");
        return;
    }
    const std::string_view data = job.message.data();
    auto bad_input = [&](const std::string& why) {
        LOG_ERROR("Queue message error:stream {} sequence {} {}, acknowledged without a job",
                  settings_.stream, sequence, why);
        if (settle(job, [](auto& m) { return m.ack(); })) {
            metrics.nats_acked.inc();
        }
    };
    if (data.empty()) {
        bad_input("is empty");
        return;
    }
    if (data.size() > kMaxNotificationBytes) {
        bad_input("is " + std::to_string(data.size()) + " bytes, over the limit of " +
                  std::to_string(kMaxNotificationBytes));
        return;
    }
    auto param = structs::DecodeMinioParam(data);
    if (!param) {
        bad_input("is no notification: " + param.error().message);
        return;
    }
    LOG_INFO("Queue message taken:stream {} sequence {} delivery {}", settings_.stream, sequence,
             deliveries);
    const RecordOutcome outcome = process_records(
        handlers_, param->EventName, param->Records.value_or(std::vector<structs::Records>{}));
    if (outcome == RecordOutcome::retry) {
        if (deliveries >= kMaxDeliveries) {
            give_up(job, "failed 3 times");
            return;
        }
        if (settle(job, [this](auto& m) { return m.nak_after(settings_.retry_delay); })) {
            metrics.nats_naked.inc();
        }
        return;
    }
    if (settle(job, [](auto& m) { return m.ack(); })) {
        metrics.nats_acked.inc();
    }
}

void NatsWorker::beat_loop() {
    // Three signals per acknowledgement wait: one may get lost without the wait running out.
    const auto interval =
        std::max<std::chrono::milliseconds>(settings_.ack_wait / 3, std::chrono::milliseconds(500));
    while (!wait_stopping(interval)) {
        std::vector<std::shared_ptr<InFlight>> jobs;
        {
            std::lock_guard lock(running_mutex_);
            jobs.assign(running_.begin(), running_.end());
        }
        for (const auto& job : jobs) {
            std::lock_guard lock(job->mutex);
            if (!job->settled && job->message.in_progress()) {
                job->renewed = Clock::now();
            }
        }
    }
}

std::size_t NatsWorker::stop(std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    {
        std::lock_guard lock(stop_mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (fetcher_.joinable()) {
        fetcher_.join();
    }
    // Running jobs hold slots; taking them all back means every job has ended.
    int back = 0;
    while (back < capacity_ && slots_.try_acquire_until(deadline)) {
        ++back;
    }
    std::size_t left = 0;
    if (back < capacity_) {
        std::vector<std::shared_ptr<InFlight>> jobs;
        {
            std::lock_guard lock(running_mutex_);
            jobs.assign(running_.begin(), running_.end());
        }
        for (const auto& job : jobs) {
            if (settle(*job, [](auto& m) { return m.nak(); })) {
                service_metrics().nats_naked.inc();
                ++left;
            }
        }
        left = std::max<std::size_t>(left, static_cast<std::size_t>(capacity_ - back));
    } else {
        jobs_.join();
    }
    if (beater_.joinable()) {
        beater_.join();
    }
    // Acknowledgements are buffered: they must reach the server before the connection goes.
    (void)client_.flush(std::chrono::seconds(1));
    return left;
}

} // namespace service
