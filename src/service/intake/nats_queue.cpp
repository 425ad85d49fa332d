#include "service/intake/nats_queue.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "platform/log/logger.h"
#include "service/cache/cache_store.h"
#include "service/intake/failure_streak.h"
#include "service/intake/nats_worker.h"
#include "service/intake/purge_stream.h"
#include "service/service_metrics.h"
#include "service/settings.h"

namespace service {

namespace {

// How long the webhook waits for JetStream's acknowledgement before it answers 503.
constexpr std::chrono::seconds kPublishWait{3};

} // namespace

// What readiness reads: a plain flag for the connection, so the admin listener never reaches into
// a link that a stop is taking down, and why the instance cannot work yet. Held by the queue and
// by its links' callbacks, so it outlives every link.
struct NatsHealth {
    // The connection as /readyz sees it.
    enum class Reachability { off, up, down };
    std::atomic<Reachability> reachability{Reachability::off};
    std::mutex mutex;
    // Why the consumer cannot take work (its stream or itself could not be set up); empty once
    // it is bound, or when this instance runs no consumer.
    std::string problem;
    // Until the purge stream's reader has caught up: why the instance would answer stale hits.
    std::string purges;

    void set_problem(std::string text) {
        std::lock_guard lock(mutex);
        problem = std::move(text);
    }
    void set_purges(std::string text) {
        std::lock_guard lock(mutex);
        purges = std::move(text);
    }
};

namespace {

// What the connection's callbacks reach; made before the connection, so they never see it
// half-built.
struct ConnectionState {
    explicit ConnectionState(std::shared_ptr<NatsHealth> health) : health(std::move(health)) {}

    const std::shared_ptr<NatsHealth> health;
    std::mutex mutex;
    // Set while the connection is down; an outage is logged when it starts and when it ends.
    std::optional<std::chrono::steady_clock::time_point> down_since =
        std::chrono::steady_clock::now();
    bool ever_up = false;
    // The reasons for refused attempts logged in this outage: each once.
    std::set<std::string> reasons;

    void connected() {
        health->reachability.store(NatsHealth::Reachability::up);
        service_metrics().nats_connected.set(1);
        std::lock_guard lock(mutex);
        if (down_since && ever_up) {
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - *down_since)
                    .count();
            LOG_INFO("NATS connection back after {:.1f} s", seconds);
        } else if (!ever_up) {
            LOG_INFO("NATS connection up");
        }
        ever_up = true;
        down_since.reset();
        reasons.clear();
    }

    void refused(const std::string& reason) {
        std::lock_guard lock(mutex);
        if (reasons.size() < 16 && reasons.insert(reason).second) {
            LOG_ERROR("NATS connection attempt failed:{}: trying again with backoff (100 ms "
                      "doubling up to 5 s); /readyz answers 503 until connected",
                      reason);
        }
    }

    void disconnected() {
        health->reachability.store(NatsHealth::Reachability::down);
        service_metrics().nats_connected.set(0);
        std::lock_guard lock(mutex);
        if (!down_since) {
            down_since = std::chrono::steady_clock::now();
            LOG_ERROR("NATS connection lost: reconnecting with backoff (100 ms doubling up to 5 "
                      "s); /readyz answers 503 until it is back");
        }
    }
};

// Tells when a link has been destroyed, on whichever thread let go of it last.
struct LinkGone {
    std::mutex mutex;
    std::condition_variable changed;
    bool gone = false;
};

} // namespace

// One start's connection with what runs on it. Request threads (publish, readiness) and the
// admin listener take a shared hold of it for the length of their use, so a stop never destroys
// a link in use: the last holder does, and the library is shut down only once that has happened.
struct NatsLink {
    NatsSettings settings;
    // Publishing failures, told in a few lines however many webhook requests fail.
    FailureStreak publish_failures{"Publish to NATS"};
    std::shared_ptr<ConnectionState> state;
    std::unique_ptr<platform::nats::Client> client;
    std::unique_ptr<NatsWorker> worker;
    // With proxy_purge on and a disk cache: the purge stream's reader of this instance.
    std::unique_ptr<PurgeReader> purges;
    // Told when the link has been destroyed.
    std::shared_ptr<LinkGone> gone;
};

NatsQueue::NatsQueue()
    : health_(std::make_shared<NatsHealth>()),
      kept_(std::make_unique<std::vector<std::shared_ptr<NatsLink>>>()) {}

NatsQueue::~NatsQueue() {
    (void)stop(std::chrono::milliseconds(0));
    // Links whose jobs still run are let go of on purpose, never destroyed: their threads use
    // the connection and the worker until the process ends.
    if (!kept_->empty()) {
        (void)kept_.release();
    }
}

std::shared_ptr<NatsLink> NatsQueue::held_link() const {
    return std::atomic_load(&link_);
}

platform::Status NatsQueue::start(const Settings& current, const RecordHandlers& handlers,
                                  const QueueDirs& dirs, const std::string& root_path,
                                  std::shared_ptr<CacheStore> cache) {
    const NatsSettings& settings = current.nats;
    auto gone = std::make_shared<LinkGone>();
    const std::shared_ptr<NatsLink> made(new NatsLink(), [gone](NatsLink* link) {
        delete link;
        const std::lock_guard lock(gone->mutex);
        gone->gone = true;
        gone->changed.notify_all();
    });
    made->gone = gone;
    made->settings = settings;
    made->state = std::make_shared<ConnectionState>(health_);
    platform::nats::ConnectSettings connect;
    connect.servers = settings.servers;
    connect.name = "glimmerbox";
    connect.creds_file = settings.creds_file;
    connect.token = settings.token;
    connect.user = settings.user;
    connect.password = settings.password;
    connect.ping_interval = settings.ping_interval;
    auto state = made->state;
    health_->reachability.store(NatsHealth::Reachability::down);
    health_->set_problem({});
    auto client = platform::nats::Client::connect(
        connect, {.connected = [state] { state->connected(); },
                  .disconnected = [state] { state->disconnected(); },
                  .refused = [state](const std::string& reason) { state->refused(reason); }});
    if (!client) {
        health_->reachability.store(NatsHealth::Reachability::off);
        return tl::unexpected(client.error());
    }
    made->client = std::move(*client);
    if (!made->client->connected()) {
        LOG_ERROR("NATS server not reachable yet ({} URL(s) in nats_url): trying in the "
                  "background; /readyz answers 503 until connected",
                  settings.servers.size());
    }
    if (!current.thumbbucket.empty()) {
        // Not ready until the consumer is bound.
        health_->set_problem("the NATS consumer " + settings.durable + " is not bound yet");
        made->worker = std::make_unique<NatsWorker>(
            *made->client, settings, current.work_thread, handlers, dirs.failed,
            [health = health_](const std::string& problem) { health->set_problem(problem); });
        made->worker->start();
    }
    if (current.proxy_purge && current.proxy_cache_times > 0) {
        made->purges = std::make_unique<PurgeReader>(
            *made->client,
            PurgeReaderSettings{.stream = settings.purge_stream,
                                .replicas = settings.replicas,
                                .max_age = std::chrono::hours(24) * current.proxy_cache_times,
                                .root_path = root_path,
                                .cache = std::move(cache)},
            [health = health_] { health->set_purges({}); });
        health_->set_purges("the purges of NATS stream " + settings.purge_stream +
                            " are not applied yet");
        made->purges->start();
    }
    std::atomic_store(&link_, made);
    return {};
}

std::size_t NatsQueue::stop(std::chrono::milliseconds grace) {
    std::shared_ptr<NatsLink> current = std::atomic_exchange(&link_, std::shared_ptr<NatsLink>());
    if (current == nullptr) {
        return 0;
    }
    if (current->purges) {
        current->purges->stop();
    }
    std::size_t left = 0;
    if (current->worker) {
        left = current->worker->stop(grace);
    }
    if (left > 0) {
        // Jobs still run with their messages: the worker, the connection and the link stay
        // for them until the process ends.
        const std::lock_guard lock(kept_mutex_);
        kept_->push_back(std::move(current));
        return left;
    }
    health_->reachability.store(NatsHealth::Reachability::off);
    health_->set_problem({});
    health_->set_purges({});
    service_metrics().nats_connected.set(0);
    // A request that took the link before it went may still be publishing, for up to
    // kPublishWait: the link, and the connection with it, goes when the last holder lets go.
    const std::shared_ptr<LinkGone> gone = current->gone;
    current.reset();
    std::unique_lock lock(gone->mutex);
    if (!gone->changed.wait_for(lock, kPublishWait + std::chrono::seconds(1),
                                [&gone] { return gone->gone; })) {
        return 0; // the library is left to the process exit with the connection
    }
    lock.unlock();
    platform::nats::shutdown_library(std::chrono::seconds(1));
    return 0;
}

bool NatsQueue::on() const {
    return held_link() != nullptr;
}

std::string NatsQueue::problem() const {
    if (health_->reachability.load() == NatsHealth::Reachability::down) {
        return "the NATS connection is down";
    }
    std::lock_guard lock(health_->mutex);
    return !health_->problem.empty() ? health_->problem : health_->purges;
}

bool NatsQueue::purge_stream_on() const {
    const auto current = held_link();
    return current != nullptr && current->purges != nullptr;
}

platform::Status NatsQueue::publish_purge(std::string_view label,
                                          const std::vector<std::string>& files) const {
    const auto current = held_link();
    if (current == nullptr || !current->purges) {
        return platform::fail(platform::ErrorKind::no_reply, "no NATS purge stream");
    }
    for (const auto& message : purge_messages(label, files)) {
        auto stored = current->client->publish(current->settings.purge_stream, message,
                                               kPublishWait, current->settings.purge_stream);
        if (!stored) {
            LOG_ERROR("Publish purge to NATS error:{}", stored.error().message);
            return tl::unexpected(stored.error());
        }
    }
    return {};
}

platform::Result<std::uint64_t> NatsQueue::publish_notification(std::string_view body) const {
    const auto current = held_link();
    if (current == nullptr) {
        return platform::fail(platform::ErrorKind::no_reply, "no NATS connection");
    }
    // Only into our stream: with the subject owned by another stream (one nobody reads), the
    // server refuses it and the sender keeps it.
    auto stored = current->client->publish(current->settings.subject, body, kPublishWait,
                                           current->settings.stream);
    const auto now = std::chrono::steady_clock::now();
    if (stored) {
        if (auto line = current->publish_failures.succeeded(now)) {
            LOG_INFO("{}", *line);
        }
    } else if (!stored.error().is(platform::ErrorKind::too_large)) {
        if (auto line = current->publish_failures.failed(stored.error().message, now)) {
            LOG_ERROR("{}", *line);
        }
    }
    return stored;
}

} // namespace service
