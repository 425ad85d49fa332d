#include "service/intake/failure_streak.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using service::FailureStreak;

// Requests failing and succeeding at given times: which of them write a line, and what it says.
TEST(FailureStreakTest, OneLineToStartACountEveryPeriodAndOneWhenItWorksAgain) {
    struct Step {
        std::chrono::milliseconds at;
        bool ok;
        const char* line; // nullptr: no line
    } const steps[] = {
        {0ms, true, nullptr}, // nothing to tell before a failure
        {100ms, false,
         "Publish to NATS error:down (failing from now on: a count follows every 10 s while it "
         "lasts)"},
        {200ms, false, nullptr},
        {9'000ms, false, nullptr},
        {10'100ms, false,
         "Publish to NATS error:3 more failures in the last 10 s (4 since failing started 10 s "
         "ago), the last one: down"},
        {15'000ms, false, nullptr},
        {16'000ms, true, "Publish to NATS works again after 5 failures in 15.9 s"},
        {17'000ms, true, nullptr},
        // A new run starts from nothing.
        {18'000ms, false,
         "Publish to NATS error:down (failing from now on: a count follows every 10 s while it "
         "lasts)"},
        {18'500ms, true, "Publish to NATS works again after 1 failures in 0.5 s"},
    };
    FailureStreak streak("Publish to NATS");
    const FailureStreak::Clock::time_point start;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        const auto line =
            step.ok ? streak.succeeded(start + step.at) : streak.failed("down", start + step.at);
        if (step.line == nullptr) {
            EXPECT_FALSE(line) << *line;
        } else {
            ASSERT_TRUE(line);
            EXPECT_EQ(*line, step.line);
        }
    }
}

} // namespace
