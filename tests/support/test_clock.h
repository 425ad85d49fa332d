#pragma once

#include <atomic>

#include "platform/core/clock.h"

namespace testsupport {

// A clock that shows the time it is given, and may be moved from any thread.
class TestClock final : public platform::Clock {
public:
    explicit TestClock(time_point t) : ticks_(t.time_since_epoch().count()) {}
    time_point now() const override { return time_point(time_point::duration(ticks_.load())); }
    void set(time_point t) { ticks_ = t.time_since_epoch().count(); }

private:
    std::atomic<time_point::rep> ticks_;
};

} // namespace testsupport
