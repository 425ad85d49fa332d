#pragma once

// A run of failures of one operation told in a few log lines, however many requests fail: one
// when failing starts, a count every period while it lasts, one when it works again.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace service {

class FailureStreak {
public:
    using Clock = std::chrono::steady_clock;

    // `what` names the operation in the lines ("Publish to NATS").
    explicit FailureStreak(std::string what, Clock::duration period = std::chrono::seconds(10));

    // The error line to log for this failure, if any.
    std::optional<std::string> failed(const std::string& error, Clock::time_point now);
    // The line to log when this success ends a run of failures.
    std::optional<std::string> succeeded(Clock::time_point now);

private:
    const std::string what_;
    const Clock::duration period_;
    std::mutex mutex_;
    bool failing_ = false;
    Clock::time_point since_;
    Clock::time_point last_line_;
    std::uint64_t total_ = 0;
    std::uint64_t unreported_ = 0;
};

} // namespace service
