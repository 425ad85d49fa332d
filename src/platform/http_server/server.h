#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/sizes.h"
#include "platform/http_server/message.h"

namespace platform::http {

// An action. It may block (it runs on the handler pool) and may throw: the server recovers,
// logs at critical level and answers an empty 500.
using Handler = std::function<Response(Request&)>;

struct Route {
    // Decides on the decoded path (case-sensitive, query ignored).
    std::function<bool(std::string_view path)> matches;
    Handler handler;
    // Bytes of body the action gets. Beyond it the body is cut (`truncate_body`) or refused
    // with 413.
    std::size_t body_limit = 1 << 20;
    bool truncate_body = false;
    // Whether the action gets the request's form values, a form body parsed (and taken out of
    // `body`) by its Content-Type; false: the body as sent, whatever its type says.
    bool form_values = true;
    // The handler pool the action runs on (ServerOptions::pools); empty or unknown: the
    // general pool. Kinds of work get pools of their own so one kind never starves another.
    std::string pool;
    // Optional first try on the connection's I/O thread, for GET and HEAD requests without a
    // body, with the query's form values: an answer that costs no more than a small static
    // file (a cache hit) is given there, sparing the trip through the pool. It must neither
    // block nor wait. Nothing (or a failure) hands the request to `handler` as usual.
    std::function<std::optional<Response>(Request&)> quick;
    // What the route's requests are counted as (the "kind" label); empty: "other".
    std::string kind;
};

// Routes are tried in the order they were added; the first match wins.
class Router {
public:
    void add(Route route) { routes_.push_back(std::move(route)); }
    // A catch-all route: matches every path.
    void add_catch_all(Handler handler, std::size_t body_limit = 1 << 20, std::string kind = {});
    const Route* match(std::string_view path) const;
    const std::vector<Route>& routes() const { return routes_; }

private:
    std::vector<Route> routes_;
};

// A named handler pool: `threads` actions at once, `max_waiting` more queued; beyond, 503.
struct PoolOptions {
    std::string name;
    std::size_t threads = 8;
    std::size_t max_waiting = 64;
};

struct ServerOptions {
    std::string address; // empty: all interfaces
    unsigned short port = 8080;
    std::filesystem::path static_dir; // served under /static
    std::size_t io_threads = 2;
    // The general pool.
    std::size_t handler_threads = 32;
    std::size_t handler_max_waiting = 256;
    // Further pools, chosen by Route::pool.
    std::vector<PoolOptions> pools;
    // Request bodies held in memory at once, over all connections; a body that would pass it
    // gets 503.
    std::size_t body_memory_limit = 256 * platform::kMiB;
    // Reply bodies held in memory at once until their clients have read them, over all
    // connections; a reply that would pass it is replaced by 503. A slow reader cannot pin
    // more than this.
    std::size_t reply_memory_limit = 256 * platform::kMiB;
    // Connections open at once from one client address; more are closed at once. 0: no cap.
    std::size_t max_connections_per_client = 64;
    // Also bounds a chunk header line with its extensions, and the trailer section.
    std::size_t header_limit = 16 * platform::kKiB;              // larger: 431
    std::size_t truncated_body_hard_limit = 64 * platform::kMiB; // discarded beyond a route's limit
    // A connection that makes no progress for this long is closed (reading or writing).
    std::chrono::seconds idle_timeout{30};
    bool enable_gzip = false; // response compression
    std::string run_mode = "prod";
    // Prefix of the request metrics' names ("<prefix>_http_requests_total" ...); empty: this
    // server counts nothing.
    std::string metrics_prefix;
};

// The HTTP server: Beast on a few I/O threads, actions on a bounded handler pool.
class Server {
public:
    Server(ServerOptions options, Router router);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the address and port, without taking connections yet (so that a port that cannot
    // be had is known before anything else starts). A failure is returned (not logged here).
    Status bind();
    // Binds (unless bind() did) and listens. A failure is returned (and not logged here).
    Status listen();
    // The port actually bound (useful with port 0).
    unsigned short port() const;
    // Serves until stop(); returns once the I/O threads have ended.
    void run();
    // Stops accepting, gives in-flight requests up to `grace` to finish, then ends run().
    // Returns the number of requests still running then (0: a clean stop). With requests still
    // running, run() returns without waiting for them, and only the process exit ends them.
    std::size_t stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The WHATWG MIME sniffing of a reply body without a Content-Type.
std::string sniff_content_type(std::string_view body);

} // namespace platform::http
