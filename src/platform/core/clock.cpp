#include "platform/core/clock.h"

namespace platform {

namespace {
class SystemClock final : public Clock {
public:
    time_point now() const override { return std::chrono::system_clock::now(); }
};
} // namespace

const Clock& system_clock() {
    // Never destroyed: threads that outlive main, such as the log file's rotation timer, still
    // ask it for the time while the exit handlers run.
    static const Clock& clock = *new SystemClock;
    return clock;
}

} // namespace platform
