#pragma once

#include <chrono>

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

} // namespace platform
