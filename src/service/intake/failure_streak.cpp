/*
 * Keeps the state of one run of failures and decides which calls deserve a log line. It returns
 * the line instead of logging it and takes the time from the caller; one mutex guards all changing
 * state, so threads may report at once. A success ends the run and clears the counts.
 */
#include "service/intake/failure_streak.h"

#include <fmt/format.h>

namespace service {

namespace {

double seconds_of(FailureStreak::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

FailureStreak::FailureStreak(std::string what, Clock::duration period)
    : what_(std::move(what)), period_(period) {}

std::optional<std::string> FailureStreak::failed(const std::string& error, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    ++total_;
    if (!failing_) {
        failing_ = true;
        since_ = now;
        last_line_ = now;
        unreported_ = 0;
        return fmt::format("{} error:{} (failing from now on: a count follows every {:.0f} s "
                           "while it lasts)",
                           what_, error, seconds_of(period_));
    }
    ++unreported_;
    // With a 10 s period and failures at 0, 1, 4 and 10 s, the first announces the run, the next
    // two stay silent, and the last reports 3 more, 4 in total. No timer runs: a count waits for
    // the next failure.
    if (now - last_line_ < period_) {
        return std::nullopt;
    }
    std::string line = fmt::format("{} error:{} more failures in the last {:.0f} s ({} since "
                                   "failing started {:.0f} s ago), the last one: {}",
                                   what_, unreported_, seconds_of(now - last_line_), total_,
                                   seconds_of(now - since_), error);
    last_line_ = now;
    unreported_ = 0;
    return line;
}

std::optional<std::string> FailureStreak::succeeded(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (!failing_) {
        return std::nullopt;
    }
    std::string line = fmt::format("{} works again after {} failures in {:.1f} s", what_, total_,
                                   seconds_of(now - since_));
    failing_ = false;
    total_ = 0;
    unreported_ = 0;
    return line;
}

} // namespace service
