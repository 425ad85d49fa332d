/*
 * Turns moments into local-time text for logs and date stamps. Both functions take their calendar
 * fields from local_tm and keep no state; the longer form adds the fraction, zone offset and
 * monotonic reading itself.
 */
#include "service/cache/local_time.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace service {

using platform::local_tm;
using time_point = platform::Clock::time_point;

std::string local_date(time_point t) {
    const std::tm tm = local_tm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string wake_up_text(time_point wall, std::chrono::nanoseconds monotonic) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wall);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - seconds).count();
    const std::tm tm = local_tm(wall);

    std::string fraction;
    // A whole second shows no fraction. Otherwise 500,000,000 ns becomes ".500000000" and is cut
    // to ".5"; a non-zero digit ends the loop before it reaches the point.
    if (nanos != 0) {
        fraction = fmt::format(".{:09}", nanos);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
    }
    // tm_gmtoff is in seconds: -12600 gives -210 minutes, printed as "-0330".
    const long offset_minutes = tm.tm_gmtoff / 60;
    const long offset_abs = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    const std::int64_t mono_ns = monotonic.count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {} m=+{}.{:09}",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, fraction, offset_minutes < 0 ? '-' : '+', offset_abs / 60,
                       offset_abs % 60, tm.tm_zone != nullptr ? tm.tm_zone : "",
                       mono_ns / 1'000'000'000, mono_ns % 1'000'000'000);
}

} // namespace service
