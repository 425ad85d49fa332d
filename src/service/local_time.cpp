/*
 * Turns wall-clock times into local date and timestamp text, and finds the next local midnight.
 * The functions share local_tm, so they all follow the time zone of the process.
 */
#include "service/local_time.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace service {

namespace {

using time_point = platform::Clock::time_point;

std::tm local_tm(time_point t) {
    // Flooring rounds down before the epoch as well: half a second before it gives -1, not 0.
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    // localtime_r fills the caller's struct, where localtime would use a buffer shared between
    // threads.
    localtime_r(&seconds, &tm);
    return tm;
}

} // namespace

std::string local_date(time_point t) {
    const std::tm tm = local_tm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

time_point next_local_midnight(time_point t) {
    std::tm tm = local_tm(t);
    for (int days = 1; days <= 2; ++days) {
        std::tm next{};
        next.tm_year = tm.tm_year;
        next.tm_mon = tm.tm_mon;
        // The day may run past the end of the month, as mktime normalises it: January 32 becomes
        // February 1.
        next.tm_mday = tm.tm_mday + days;
        // Whether summer time applies at that moment is for the zone rules to say.
        next.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&next);
        const auto midnight = std::chrono::system_clock::from_time_t(seconds);
        // A zone whose clocks skip the first hour of a day may put it at or before `t`.
        if (seconds != static_cast<std::time_t>(-1) && midnight > t) {
            return midnight;
        }
    }
    // Reached only if neither of the next two days gave a usable midnight; the result is still
    // later than `t`.
    return t + std::chrono::hours(24);
}

std::string wake_up_text(time_point wall, std::chrono::nanoseconds monotonic) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wall);
    // Because the seconds were floored, this lies between 0 and 999,999,999, also for times before
    // the epoch.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - seconds).count();
    const std::tm tm = local_tm(wall);

    std::string fraction;
    if (nanos != 0) {
        fraction = fmt::format(".{:09}", nanos);
        // Trailing zeros go, so 120,000,000 ns prints as ".12". The loop stops before the dot
        // because a nonzero value has a nonzero digit.
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
    }
    const long offset_minutes = tm.tm_gmtoff / 60;
    // The sign is printed separately, so hours and minutes come from the absolute value: -12600
    // seconds is -210 minutes and prints as "-0330".
    const long offset_abs = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    // The format has a fixed plus sign, so the value must not be negative; 1,500,000,000 ns prints
    // as "m=+1.500000000".
    const std::int64_t mono_ns = monotonic.count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {} m=+{}.{:09}",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, fraction, offset_minutes < 0 ? '-' : '+', offset_abs / 60,
                       offset_abs % 60, tm.tm_zone != nullptr ? tm.tm_zone : "",
                       mono_ns / 1'000'000'000, mono_ns % 1'000'000'000);
}

} // namespace service
