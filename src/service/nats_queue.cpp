#include "service/nats_queue.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/log/logger.h"
#include "service/nats_worker.h"
#include "service/service_metrics.h"
#include "service/settings.h"

namespace service {

namespace {

// How long the webhook waits for JetStream's acknowledgement before it answers 503.
constexpr std::chrono::seconds kPublishWait{3};

// The connection as /readyz sees it; a plain flag, so the admin listener never reaches into a
// link that a stop is taking down.
enum class Reachability { off, up, down };
std::atomic<Reachability> reachability{Reachability::off};

// What the connection's callbacks reach; made before the connection, so they never see it
// half-built.
struct ConnectionState {
    std::mutex mutex;
    // Set while the connection is down; an outage is logged when it starts and when it ends.
    std::optional<std::chrono::steady_clock::time_point> down_since =
        std::chrono::steady_clock::now();
    bool ever_up = false;

    void connected() {
        reachability.store(Reachability::up);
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
    }

    void disconnected() {
        reachability.store(Reachability::down);
        service_metrics().nats_connected.set(0);
        std::lock_guard lock(mutex);
        if (!down_since) {
            down_since = std::chrono::steady_clock::now();
            LOG_ERROR("NATS connection lost: reconnecting with backoff (100 ms doubling up to 5 "
                      "s); /readyz answers 503 until it is back");
        }
    }
};

struct Link {
    NatsSettings settings;
    std::shared_ptr<ConnectionState> state = std::make_shared<ConnectionState>();
    std::unique_ptr<platform::nats::Client> client;
    std::unique_ptr<NatsWorker> worker;
};

// Read by request threads (publish, readiness) while main starts and stops it.
std::atomic<Link*> link{nullptr};

} // namespace

platform::Status start_nats_queue(const NatsSettings& settings, const ServiceContext& context) {
    auto made = std::make_unique<Link>();
    made->settings = settings;
    platform::nats::ConnectSettings connect;
    connect.servers = settings.servers;
    connect.name = "glimmerbox";
    connect.creds_file = settings.creds_file;
    connect.token = settings.token;
    connect.user = settings.user;
    connect.password = settings.password;
    auto state = made->state;
    reachability.store(Reachability::down);
    auto client = platform::nats::Client::connect(
        connect, {.connected = [state] { state->connected(); },
                  .disconnected = [state] { state->disconnected(); }});
    if (!client) {
        reachability.store(Reachability::off);
        return tl::unexpected(client.error());
    }
    made->client = std::move(*client);
    if (!made->client->connected()) {
        LOG_ERROR("NATS server not reachable yet ({} URL(s) in nats_url): trying in the "
                  "background; /readyz answers 503 until connected",
                  settings.servers.size());
    }
    if (const auto current = service::settings(); !current->thumbbucket.empty()) {
        made->worker =
            std::make_unique<NatsWorker>(*made->client, settings, current->work_thread,
                                         context.record_handlers(), context.queue_dirs().failed);
        made->worker->start();
    }
    link.store(made.release());
    return {};
}

std::size_t stop_nats_queue(std::chrono::milliseconds grace) {
    Link* current = link.exchange(nullptr);
    if (current == nullptr) {
        return 0;
    }
    std::size_t left = 0;
    if (current->worker) {
        left = current->worker->stop(grace);
    }
    if (left > 0) {
        // Jobs still run with their messages: the worker, the connection and the link stay
        // for them until the process ends.
        return left;
    }
    std::unique_ptr<Link> owned(current);
    owned->worker.reset();
    owned->client.reset();
    reachability.store(Reachability::off);
    platform::nats::shutdown_library(std::chrono::seconds(1));
    service_metrics().nats_connected.set(0);
    return 0;
}

bool nats_queue_on() {
    return link.load() != nullptr;
}

std::string nats_queue_problem() {
    return reachability.load() == Reachability::down ? "the NATS connection is down"
                                                     : std::string();
}

platform::Result<std::uint64_t> publish_notification(std::string_view body) {
    const Link* current = link.load();
    if (current == nullptr) {
        return platform::fail(platform::ErrorKind::no_reply, "no NATS connection");
    }
    return current->client->publish(current->settings.subject, body, kPublishWait);
}

} // namespace service
