#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "platform/http_server/handler_pool.h"
#include "platform/http_server/request_metrics.h"
#include "platform/http_server/server.h"
#include "platform/http_server/static_files.h"

namespace platform::http {

class Session;

// What every connection of one server shares: settings, routes, the handler pools, the reader
// of large files, the budget of body bytes, the count of requests in flight (for a graceful
// stop) and the live sessions (to close them at the end).
class ServerContext {
public:
    ServerContext(ServerOptions options, Router router);

    const ServerOptions& options() const { return options_; }
    const Router& router() const { return router_; }
    const StaticDirectory& static_directory() const { return static_directory_; }
    // Null when this server counts nothing.
    const ServerMetrics* metrics() const { return metrics_.get(); }

    // The pool of a route (the general pool for an empty or unknown name).
    HandlerPool& pool_for(const Route* route);
    HandlerPool& general_pool() { return *pools_.front(); }
    // Reads windows of large files off the I/O threads.
    boost::asio::thread_pool& file_reader() { return file_reader_; }
    void join_pools();

    // Request body bytes held in memory. reserve() fails when the budget would be passed.
    bool reserve_body(std::size_t bytes) {
        std::size_t now = body_bytes_.load(std::memory_order_relaxed);
        do {
            if (bytes > options_.body_memory_limit - std::min(now, options_.body_memory_limit)) {
                return false;
            }
        } while (!body_bytes_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    void release_body(std::size_t bytes) {
        body_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    }

    // Reply body bytes waiting for their clients. reserve() fails when the budget would be
    // passed.
    bool reserve_reply(std::size_t bytes) {
        std::size_t now = reply_bytes_.load(std::memory_order_relaxed);
        do {
            if (bytes > options_.reply_memory_limit - std::min(now, options_.reply_memory_limit)) {
                return false;
            }
        } while (!reply_bytes_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
        return true;
    }
    void release_reply(std::size_t bytes) {
        reply_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    }

    // Counts a connection of `address`; false (and nothing counted) when it already has as many
    // as it may.
    bool admit_client(const std::string& address) {
        std::lock_guard lock(mutex_);
        std::size_t& open = clients_[address];
        if (options_.max_connections_per_client > 0 &&
            open >= options_.max_connections_per_client) {
            if (open == 0) {
                clients_.erase(address);
            }
            return false;
        }
        ++open;
        return true;
    }
    void release_client(const std::string& address) {
        std::lock_guard lock(mutex_);
        if (auto it = clients_.find(address); it != clients_.end() && --it->second == 0) {
            clients_.erase(it);
        }
    }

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
    // Waits until no request is in flight, or the grace period is over; gives the count left.
    std::size_t wait_idle(std::chrono::milliseconds grace) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, grace, [&] { return in_flight_ == 0; });
        return in_flight_;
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
    std::unique_ptr<const ServerMetrics> metrics_;
    // [0] is the general pool.
    std::vector<std::unique_ptr<HandlerPool>> pools_;
    boost::asio::thread_pool file_reader_{2};
    std::atomic<std::size_t> body_bytes_{0};
    std::atomic<std::size_t> reply_bytes_{0};
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t in_flight_ = 0;
    bool stopping_ = false;
    std::unordered_set<Session*> sessions_;
    // Open connections by client address (only addresses with one or more).
    std::unordered_map<std::string, std::size_t> clients_;
};

// Holds part of the body budget and gives it back when it goes.
class BodyReservation {
public:
    BodyReservation() = default;
    BodyReservation(ServerContext* context, std::size_t bytes) : context_(context), bytes_(bytes) {}
    BodyReservation(BodyReservation&& o) noexcept
        : context_(std::exchange(o.context_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
    BodyReservation& operator=(BodyReservation&& o) noexcept {
        if (this != &o) {
            reset();
            context_ = std::exchange(o.context_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
        }
        return *this;
    }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    ~BodyReservation() { reset(); }

    // Adds `more` bytes to the reservation; false when the budget is exhausted.
    bool grow(ServerContext& context, std::size_t more) {
        if (!context.reserve_body(more)) {
            return false;
        }
        context_ = &context;
        bytes_ += more;
        return true;
    }
    void reset() {
        if (context_ != nullptr && bytes_ > 0) {
            context_->release_body(bytes_);
        }
        context_ = nullptr;
        bytes_ = 0;
    }

private:
    ServerContext* context_ = nullptr;
    std::size_t bytes_ = 0;
};

} // namespace platform::http
