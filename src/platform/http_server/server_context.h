#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>

#include <boost/asio/thread_pool.hpp>

#include "platform/http_server/server.h"
#include "platform/http_server/static_files.h"

namespace platform::http {

class Session;

// What every connection of one server shares: settings, routes, the handler pool, the count
// of requests in flight (for a graceful stop) and the live sessions (to close them at the end).
class ServerContext {
public:
    ServerContext(ServerOptions options, Router router)
        : options_(std::move(options)), router_(std::move(router)),
          static_directory_(options_.static_dir) {}

    const ServerOptions& options() const { return options_; }
    const Router& router() const { return router_; }
    const StaticDirectory& static_directory() const { return static_directory_; }
    boost::asio::thread_pool& pool() { return *pool_; }
    void set_pool(boost::asio::thread_pool* pool) { pool_ = pool; }

    bool stopping() const {
        std::lock_guard lock(mutex_);
        return stopping_;
    }
    void set_stopping() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }

    void request_started() {
        std::lock_guard lock(mutex_);
        ++in_flight_;
    }
    void request_finished() {
        std::lock_guard lock(mutex_);
        if (--in_flight_ == 0) {
            idle_.notify_all();
        }
    }
    // Waits until no request is in flight, or the grace period is over.
    void wait_idle(std::chrono::milliseconds grace) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, grace, [&] { return in_flight_ == 0; });
    }

    void add_session(Session* s) {
        std::lock_guard lock(mutex_);
        sessions_.insert(s);
    }
    void remove_session(Session* s) {
        std::lock_guard lock(mutex_);
        sessions_.erase(s);
    }
    // Only once no I/O thread runs: closes every connection still open.
    void close_sessions();

private:
    ServerOptions options_;
    Router router_;
    StaticDirectory static_directory_;
    boost::asio::thread_pool* pool_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    std::unordered_set<Session*> sessions_;
};

} // namespace platform::http
