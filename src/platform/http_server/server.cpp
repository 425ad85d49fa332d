#include "platform/http_server/server.h"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "fixed_texts.h"
#include "platform/http_server/listener.h"
#include "platform/http_server/server_context.h"
#include "platform/http_server/session.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace net = boost::asio;

namespace {

// Runs an I/O thread's loop. A failure that escapes a handler (a library throwing on input it
// should have refused) ends that handler's connection, never the process: the loop goes on.
void run_io(net::io_context& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            log::logger().write_untagged_nowait(
                fmt::format("[HTTP] connection dropped after a failure: {}", e.what()));
        } catch (...) {
            log::logger().write_untagged_nowait("[HTTP] connection dropped after a failure");
        }
    }
}

} // namespace

ServerContext::ServerContext(ServerOptions options, Router router)
    : options_(std::move(options)), router_(std::move(router)),
      static_directory_(options_.static_dir) {
    if (!options_.metrics_prefix.empty() && metrics::enabled()) {
        metrics_ = std::make_unique<const ServerMetrics>(options_.metrics_prefix, router_);
    }
    pools_.push_back(std::make_unique<HandlerPool>("general", options_.handler_threads,
                                                   options_.handler_max_waiting));
    for (const auto& pool : options_.pools) {
        pools_.push_back(std::make_unique<HandlerPool>(pool.name, pool.threads, pool.max_waiting));
    }
}

HandlerPool& ServerContext::pool_for(const Route* route) {
    if (route != nullptr && !route->pool.empty()) {
        for (auto& pool : pools_) {
            if (pool->name() == route->pool) {
                return *pool;
            }
        }
    }
    return *pools_.front();
}

void ServerContext::join_pools() {
    for (auto& pool : pools_) {
        pool->join();
    }
    file_reader_.join();
}

void ServerContext::close_sessions() {
    std::lock_guard lock(mutex_);
    for (auto* session : sessions_) {
        session->close_now();
    }
}

// Member order matters for destruction: the io_contexts go first (their pending handlers hold
// sessions), then the context with the pools they all point to; the pools are joined before.
// Each I/O thread runs an io_context of its own: a connection lives on one thread, so its
// handlers never contend for a lock or hop between threads.
struct Server::Impl {
    Impl(ServerOptions options, Router router) : context(std::move(options), std::move(router)) {
        const auto count = std::max<std::size_t>(1, context.options().io_threads);
        for (std::size_t i = 0; i < count; ++i) {
            ios.push_back(std::make_unique<net::io_context>(1));
            work.emplace_back(ios.back()->get_executor());
        }
    }

    ServerContext context;
    std::vector<std::unique_ptr<net::io_context>> ios;
    std::shared_ptr<Listener> listener;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;

    std::atomic<bool> stop_requested{false};
    // Requests still running when the grace period ended: their threads are left alone.
    std::atomic<std::size_t> abandoned{0};
    std::mutex run_mutex;
    std::condition_variable run_done;
    bool running = false;
};

Server::Server(ServerOptions options, Router router)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(router))) {}

Server::~Server() {
    stop(std::chrono::milliseconds(0));
    {
        std::unique_lock lock(impl_->run_mutex);
        impl_->run_done.wait(lock, [&] { return !impl_->running; });
    }
    impl_->context.join_pools();
    impl_->context.close_sessions();
}

Status Server::bind() {
    std::vector<net::io_context*> connection_contexts;
    for (auto& io : impl_->ios) {
        connection_contexts.push_back(io.get());
    }
    impl_->listener = std::make_shared<Listener>(std::move(connection_contexts), impl_->context);
    auto status = impl_->listener->bind();
    if (!status) {
        impl_->listener.reset();
    }
    return status;
}

Status Server::listen() {
    if (!impl_->listener) {
        if (auto bound = bind(); !bound) {
            return bound;
        }
    }
    auto status = impl_->listener->listen();
    if (!status) {
        impl_->listener.reset();
    }
    return status;
}

unsigned short Server::port() const {
    return impl_->listener ? impl_->listener->port() : 0;
}

void Server::run() {
    {
        std::lock_guard lock(impl_->run_mutex);
        if (impl_->stop_requested) {
            return;
        }
        impl_->running = true;
    }
    if (impl_->listener) {
        impl_->listener->start();
        const auto& options = impl_->context.options();
        LOG_INFO(fixed_texts::kServerRunning, options.address, impl_->listener->port());
    }
    std::vector<std::thread> threads;
    for (auto& io : impl_->ios) {
        threads.emplace_back([io = io.get()] { run_io(*io); });
    }
    for (auto& t : threads) {
        t.join();
    }
    // No I/O thread runs now: let the running actions end, then close what is still open.
    // Actions that outlived the grace period are not waited for.
    if (impl_->abandoned.load() == 0) {
        impl_->context.join_pools();
        impl_->context.close_sessions();
    }

    std::lock_guard lock(impl_->run_mutex);
    impl_->running = false;
    impl_->run_done.notify_all();
}

std::size_t Server::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(impl_->run_mutex);
        if (impl_->stop_requested.exchange(true)) {
            return impl_->abandoned.load();
        }
    }
    impl_->context.set_stopping();
    if (impl_->listener) {
        impl_->listener->close();
    }
    const std::size_t left = impl_->context.wait_idle(grace);
    impl_->abandoned.store(left);
    impl_->work.clear();
    for (auto& io : impl_->ios) {
        io->stop();
    }
    return left;
}

} // namespace platform::http
