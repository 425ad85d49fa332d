/*
 * Drives a ConnectionGate through short scripts of socket events and checks when the next request
 * to a host may start: at once, after a moment's hold, or not until something changes. A table
 * case's setup feeds events into a fresh gate at t0, then start_at is asked once for that host and
 * once for a host the gate was never told about. Time is passed in as values, so nothing sleeps.
 */
#include "platform/http_client/connection_gate.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::http_client::ConnectionGate;
using Clock = ConnectionGate::Clock;

TEST(ConnectionGateTest, HoldsRequestsOnlyForAnAnsweringHostWhoseConnectionsAreBusy) {
    const std::string host = "http://127.0.0.1:80";
    const Clock::time_point t0 = Clock::now();
    // The far end of the clock stands for a request held with no time limit; the table writes it
    // as never - t0 because want is a duration.
    const Clock::time_point never = Clock::time_point::max();
    struct Case {
        const char* name;
        void (*setup)(ConnectionGate&, const std::string&, Clock::time_point);
        Clock::duration asked_after; // since the last connection
        Clock::duration want;        // after the request reached the head; never: held
    } const cases[] = {
        {"unknown host", [](ConnectionGate&, const std::string&, Clock::time_point) {}, 0ms, 0ms},
        {"first requests, no connection yet",
         [](ConnectionGate& g, const std::string& h, Clock::time_point) { g.waits(h); }, 0ms, 0ms},
        {"an idle connection to reuse",
         [](ConnectionGate& g, const std::string& h, Clock::time_point t) {
             g.socket_opened(h, 7);
             g.waits(h);
             g.connected(h, t);
             g.ended(h, true);
         },
         0ms, 0ms},
        {"every connection busy: a moment's hold",
         [](ConnectionGate& g, const std::string& h, Clock::time_point t) {
             g.socket_opened(h, 7);
             g.waits(h);
             g.connected(h, t);
         },
         0ms, 5ms},
        {"another request waits for a connection",
         [](ConnectionGate& g, const std::string& h, Clock::time_point t) {
             // Socket 7 falls idle first and then a request queues up, so the idle connection is
             // already spoken for and the newcomer is held.
             g.socket_opened(h, 7);
             g.waits(h);
             g.connected(h, t);
             g.ended(h, true);
             g.waits(h);
         },
         0ms, never - t0},
        {"the host stopped answering",
         [](ConnectionGate& g, const std::string& h, Clock::time_point t) {
             g.socket_opened(h, 7);
             g.waits(h);
             g.connected(h, t);
             g.waits(h);
         },
         2s, 0ms},
        {"a closed socket leaves none idle",
         [](ConnectionGate& g, const std::string& h, Clock::time_point t) {
             // With 8 closed only busy 7 remains, so the answer must equal the plain busy case, 5
             // ms.
             g.socket_opened(h, 7);
             g.socket_opened(h, 8);
             g.waits(h);
             g.connected(h, t);
             g.socket_closed(8);
         },
         0ms, 5ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionGate gate;
        c.setup(gate, host, t0);
        const Clock::time_point now = t0 + c.asked_after;
        const Clock::time_point start = gate.start_at(host, now, now);
        // Compared as a marker before any subtraction, since a held request has no meaningful
        // distance from now.
        if (c.want == never - t0) {
            EXPECT_EQ(start, never);
        } else {
            EXPECT_EQ(start - now, c.want);
        }
        EXPECT_EQ(gate.start_at("http://other:80", now, now), now);
    }
}

} // namespace
