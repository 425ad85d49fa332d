#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform {

// A counting semaphore that blocks its waiters and wakes one per release. (GCC 12's
// std::counting_semaphore::try_acquire_for spins and sleeps, and wakes every waiter on each
// release: under contention it costs CPU and lets some waiters starve.)
class Slots {
public:
    explicit Slots(std::size_t count) : free_(count) {}
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    void acquire() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [&] { return free_ > 0; });
        --free_;
    }
    // False when no slot came free within `wait`.
    template <class Rep, class Period>
    bool try_acquire_for(std::chrono::duration<Rep, Period> wait) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait_for(lock, wait, [&] { return free_ > 0; })) {
            return false;
        }
        --free_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t free_;
};

} // namespace platform
