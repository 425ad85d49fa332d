#pragma once

#include <chrono>
#include <string>

#include "platform/core/clock.h"

namespace service {

// "2006-01-02": the local date of `t`.
std::string local_date(platform::Clock::time_point t);

// A moment as the wake-up line shows it: local date and time with up to nine fraction digits
// (trailing zeros dropped), the zone's offset and abbreviation, then " m=+" and `monotonic` in
// seconds with nine decimals: "2024-03-31 00:00:00.5 +0100 CET m=+3600.000000001".
std::string wake_up_text(platform::Clock::time_point wall, std::chrono::nanoseconds monotonic);

} // namespace service
