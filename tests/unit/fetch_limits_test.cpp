/*
 * Checks how text settings become fetch timeouts, a per-upstream fetch count and a memory size,
 * and how memory charges share one budget. A setting that is absent, unreadable or out of range is
 * expected to fall back to its default rather than to the nearest limit. The budget tests follow
 * the total as charges grow, shrink, move and end.
 */
#include "platform/core/memory_budget.h"
#include "service/fetch_limits.h"

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "service/settings.h"
#include "support/settings_keys.h"

namespace {

TEST(FetchLimitsTest, KeysInSecondsElseTheirDefaults) {
    // The accepted range is 1 to 86400 seconds. One text goes into both keys, so the differing
    // fallbacks, 30 and 600, show that each timeout keeps its own default: 86401 gives 30 and 600,
    // not 86400 twice.
    struct Case {
        const char* value; // nullptr: key absent
        long long proxy_fetch;
        long long download;
    } const cases[] = {
        {nullptr, 30, 600}, {"5", 5, 5},     {"86400", 86400, 86400}, {"86401", 30, 600},
        {"0", 30, 600},     {"-3", 30, 600}, {"soon", 30, 600},       {"", 30, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        const auto settings = c.value == nullptr
                                  ? testsupport::settings_with({})
                                  : testsupport::settings_with({{"proxy_fetch_timeout", c.value},
                                                                {"download_timeout", c.value}});
        const auto limits = service::fetch_limits(settings);
        EXPECT_EQ(limits.proxy_fetch, std::chrono::seconds(c.proxy_fetch));
        EXPECT_EQ(limits.download, std::chrono::seconds(c.download));
    }
}

TEST(FetchLimitsTest, UpstreamFetchesFromZeroTo1024) {
    // Zero is a valid setting here, unlike for the timeouts, and 1025 falls back to 16 instead of
    // being cut to 1024.
    struct Case {
        const char* value; // nullptr: key absent
        std::size_t per_upstream;
    } const cases[] = {
        {nullptr, 16}, {"0", 0}, {"1", 1}, {"1024", 1024}, {"1025", 16}, {"-1", 16}, {"many", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        const auto settings =
            c.value == nullptr ? testsupport::settings_with({})
                               : testsupport::settings_with({{"proxy_upstream_fetches", c.value}});
        EXPECT_EQ(service::fetch_limits(settings).per_upstream, c.per_upstream);
    }
}

} // namespace

namespace {

TEST(FetchLimitsTest, ProxyMemoryInMiBElseItsDefault) {
    struct Case {
        const char* value; // nullptr: key absent
        std::uint64_t mib;
    } const cases[] = {
        {nullptr, 256}, {"1", 1},    {"1048576", 1048576}, {"1048577", 256},
        {"0", 256},     {"-5", 256}, {"lots", 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
        const auto settings = c.value == nullptr
                                  ? testsupport::settings_with({})
                                  : testsupport::settings_with({{"proxy_memory_mb", c.value}});
        // The field is in bytes, so 256 MiB is 268435456. The table keeps mib in 64 bits because
        // the largest value, 1048576, shifts to 2 to the power 40.
        EXPECT_EQ(settings.proxy_memory_bytes, c.mib << 20U);
    }
}

// A charge grows only within what the budget has left, and gives back all it holds when it goes
// (moved or not).
TEST(MemoryChargeTest, GrowsWithinTheBudgetAndGivesBackWhenItGoes) {
    platform::MemoryBudget budget(100);
    platform::MemoryCharge first(budget);
    EXPECT_TRUE(first.resize(60));
    {
        platform::MemoryCharge second(budget);
        // 60 + 50 would pass 100. A refused resize must change nothing, neither the charge nor the
        // total.
        EXPECT_FALSE(second.resize(50));
        EXPECT_EQ(second.bytes(), 0U);
        EXPECT_EQ(budget.used(), 60U);
        EXPECT_TRUE(first.resize(30)); // less: given back
        // The same request fits now: 30 + 50 = 80. The argument to resize is the new total of the
        // charge, not an addition.
        EXPECT_TRUE(second.resize(50));
        EXPECT_EQ(budget.used(), 80U);
        // The move hands over the 50 bytes without counting them twice. Both objects end at the
        // brace below, and a used() of 30 there shows that they were given back exactly once.
        platform::MemoryCharge moved = std::move(second);
        EXPECT_EQ(budget.used(), 80U);
    }
    EXPECT_EQ(budget.used(), 30U);
    first.release();
    EXPECT_EQ(budget.used(), 0U);
    EXPECT_TRUE(platform::MemoryCharge().resize(1000)) << "no budget: no bound";
}

} // namespace
