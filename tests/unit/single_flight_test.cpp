/*
 * Runs service::SingleFlight from several threads to check that callers with the same key share
 * one run of the work. A Gate holds the leader inside its work until running() or waiting() shows
 * that the other threads are in place. The test then releases the gate and joins the threads
 * before it reads values and roles, since the joins are what make those reads free of races.
 */
#include "service/proxy/single_flight.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using Flights = service::SingleFlight<std::string>;
using Role = Flights::Role;
using namespace std::chrono_literals;

// Work that blocks until the test lets it end.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    // Stays true once set, so a wait() that comes after release() returns at once and no wake-up
    // is lost.
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

TEST(SingleFlightTest, CallersOfOneKeyShareOneRunOthersRunApart) {
    Flights flights;
    Gate gate;
    std::atomic<int> runs{0};
    constexpr int kCallers = 8;
    // Sized before the threads start, so each writes its own element without a lock or a
    // reallocation. The extra last slot is for the other key.
    std::vector<std::string> values(kCallers + 1);
    std::vector<Role> roles(kCallers + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; ++i) {
        threads.emplace_back([&, i] {
            values[i] = flights.run(
                "key", 60s,
                [&] {
                    ++runs;
                    gate.wait();
                    return std::string("picture");
                },
                &roles[i]);
        });
    }
    // One caller is inside the gate and the other seven wait on it. Opening the gate earlier could
    // let a late caller find no run to join and start a second one.
    ASSERT_TRUE(testsupport::eventually([&] { return flights.waiting() == kCallers - 1; }, 10s));
    // Another key is not held up by this one.
    values[kCallers] = flights.run("other", 0ms, [] { return std::string("other"); });
    gate.release();
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(runs.load(), 1);
    // The range stops at kCallers because the call for "other" passed no role. Seven shared and
    // one ran_shared make up the eight callers.
    EXPECT_EQ(std::count(roles.begin(), roles.begin() + kCallers, Role::shared), kCallers - 1);
    // The one that ran knows others hold its value: it must not take the value over.
    EXPECT_EQ(std::count(roles.begin(), roles.begin() + kCallers, Role::ran_shared), 1);
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_EQ(values[i], "picture");
    }
    EXPECT_EQ(values[kCallers], "other");
    EXPECT_EQ(flights.running(), 0U);
}

TEST(SingleFlightTest, AWaitThatRunsOutOrAFailedLeaderMeansRunningItself) {
    Flights flights;
    Gate gate;
    // The exception has to be caught inside the thread, as one that leaves a thread function ends
    // the process. The work names its return type because it only throws, and void would be
    // deduced otherwise.
    std::thread leader([&] {
        EXPECT_THROW(flights.run("key", 60s,
                                 [&]() -> std::string {
                                     gate.wait();
                                     throw std::runtime_error("upstream gone");
                                 }),
                     std::runtime_error);
    });
    ASSERT_TRUE(testsupport::eventually([&] { return flights.running() == 1; }, 10s));
    Role role{};
    // A wait of 0 ms runs out at once, so this call does its own work while the leader is still
    // blocked.
    EXPECT_EQ(flights.run(
                  "key", 0ms, [] { return std::string("own"); }, &role),
              "own");
    EXPECT_EQ(role, Role::ran);

    std::string late;
    std::thread follower(
        [&] { late = flights.run("key", 60s, [] { return std::string("after the failure"); }); });
    // The follower must be waiting before the leader fails; otherwise it would simply start a
    // fresh run and the failure path would go untested.
    ASSERT_TRUE(testsupport::eventually([&] { return flights.waiting() == 1; }, 10s));
    gate.release();
    leader.join();
    follower.join();
    EXPECT_EQ(late, "after the failure");
    EXPECT_EQ(flights.running(), 0U);
}

// The value is copied for callers that wait for it, and only then: a leader alone hands its own
// on (a proxy body of many megabytes is not held twice for nobody).
TEST(SingleFlightTest, AValueIsCopiedOnlyForCallersThatWait) {
    struct Counted {
        // A copy shares this counter and adds one to it, while a move hands the counter on
        // unchanged. Two values with the same pointer therefore stem from the same original.
        std::shared_ptr<std::atomic<int>> copies = std::make_shared<std::atomic<int>>(0);
        Counted() = default;
        Counted(const Counted& other) : copies(other.copies) { ++*copies; }
        Counted& operator=(const Counted& other) {
            copies = other.copies;
            ++*copies;
            return *this;
        }
        Counted(Counted&&) noexcept = default;
        Counted& operator=(Counted&&) noexcept = default;
        ~Counted() = default;
    };
    service::SingleFlight<Counted> flights;
    const Counted alone = flights.run("key", 1s, [] { return Counted(); });
    EXPECT_EQ(*alone.copies, 0);

    Gate gate;
    Counted led;
    std::thread leader([&] {
        led = flights.run("key", 60s, [&] {
            gate.wait();
            return Counted();
        });
    });
    ASSERT_TRUE(testsupport::eventually([&] { return flights.running() == 1; }, 10s));
    Counted waited;
    std::thread follower([&] { waited = flights.run("key", 60s, [] { return Counted(); }); });
    ASSERT_TRUE(testsupport::eventually([&] { return flights.waiting() == 1; }, 10s));
    gate.release();
    leader.join();
    follower.join();
    // Compares the pointers, not the counts: a follower that had run its own work would hold a
    // different counter.
    EXPECT_EQ(led.copies, waited.copies) << "the waiter got the leader's value";
}

} // namespace
