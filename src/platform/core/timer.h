#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/core/clock.h"

namespace platform {

// A one-shot wait for a moment of a Clock that another thread can cut short; behind an
// interface so tests can move time instead of waiting for it.
class Timer {
public:
    virtual ~Timer() = default;
    // Waits until the clock reads `deadline` or later and returns true; returns false as soon
    // as cancel() has been called (before or during the wait).
    virtual bool wait_until(Clock::time_point deadline) = 0;
    // Ends the current and every later wait. Safe from any thread.
    virtual void cancel() = 0;
};

// A timer on the system clock: a condition variable wait, so cancel() ends it at once. The
// deadline is a wall-clock moment: a wait follows the clock when it is set.
class SystemTimer final : public Timer {
public:
    bool wait_until(Clock::time_point deadline) override;
    void cancel() override;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
};

} // namespace platform
