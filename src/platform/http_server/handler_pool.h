#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include <boost/asio/thread_pool.hpp>

namespace platform::http {

// A pool of handler threads with an admission bound: at most `threads` actions run and at most
// `max_waiting` more wait for a thread. A request that finds the pool full is refused at once
// (503) instead of queueing without end.
class HandlerPool {
public:
    HandlerPool(std::string name, std::size_t threads, std::size_t max_waiting)
        : name_(std::move(name)), capacity_(threads + max_waiting),
          pool_(threads == 0 ? 1 : threads) {}

    const std::string& name() const { return name_; }
    boost::asio::thread_pool& pool() { return pool_; }

    // Takes a place for one action; false when the pool is full.
    bool try_admit() {
        std::size_t now = admitted_.load(std::memory_order_relaxed);
        do {
            if (now >= capacity_) {
                return false;
            }
        } while (!admitted_.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
        return true;
    }
    // Gives the place back when the action has ended.
    void release() { admitted_.fetch_sub(1, std::memory_order_relaxed); }
    bool full() const { return admitted_.load(std::memory_order_relaxed) >= capacity_; }

    void join() { pool_.join(); }

private:
    std::string name_;
    std::size_t capacity_;
    std::atomic<std::size_t> admitted_{0};
    boost::asio::thread_pool pool_;
};

} // namespace platform::http
