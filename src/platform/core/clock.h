#pragma once

#include <chrono>
#include <ctime>

namespace platform {

// Wall-clock time behind an interface, so tests can move time (midnight, rotation, freshness).
class Clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    virtual ~Clock() = default;
    virtual time_point now() const = 0;
};

// The real system clock; lives for the whole process.
const Clock& system_clock();

// The local calendar time of the second that holds `t`, in the process's time zone.
std::tm local_tm(Clock::time_point t);

// The first moment of the local calendar day after the one of `t`: its midnight, or, on a day
// whose clocks skip the hour from midnight, the moment they land on. Always after `t`.
Clock::time_point next_local_midnight(Clock::time_point t);

} // namespace platform
