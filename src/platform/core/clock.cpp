#include "platform/core/clock.h"

namespace platform {

namespace {
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
};
} // namespace

std::tm local_tm(Clock::time_point t) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return tm;
}

Clock::time_point next_local_midnight(Clock::time_point t) {
    const std::tm tm = local_tm(t);
    for (int days = 1; days <= 2; ++days) {
        std::tm next{};
        next.tm_year = tm.tm_year;
        next.tm_mon = tm.tm_mon;
        next.tm_mday = tm.tm_mday + days;
        // Whether summer time applies at that moment is for the zone rules to say.
        next.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&next);
        const auto midnight = std::chrono::system_clock::from_time_t(seconds);
        // A midnight the clocks skip may be placed at or before `t`, in the hour before it.
        if (seconds != static_cast<std::time_t>(-1) && midnight > t) {
            return midnight;
        }
    }
    return t + std::chrono::hours(24);
}

const Clock& system_clock() {
    // Never destroyed: threads that outlive main, such as the log file's rotation timer, still
    // ask it for the time while the exit handlers run.
    static const Clock& clock = *new SystemClock;
    return clock;
}

} // namespace platform
