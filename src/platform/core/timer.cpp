#include "platform/core/timer.h"

#include <algorithm>
#include <chrono>

namespace platform {

namespace {
// A wait re-reads the wall clock at least this often, so a clock set forward (or a missed
// adjustment of an absolute wait) delays the deadline by no more than this.
constexpr std::chrono::minutes kLongestSleep{1};
} // namespace

bool SystemTimer::wait_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (cancelled_) {
            return false;
        }
        const auto now = std::chrono::system_clock::now();
        if (now >= deadline) {
            return true;
        }
        cv_.wait_until(lock, std::min(deadline, now + kLongestSleep));
    }
}

void SystemTimer::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
}

} // namespace platform
