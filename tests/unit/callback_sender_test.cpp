/*
 * Exercises the sender that POSTs JSON callbacks in the background and reports each finished one
 * through a function given with it. HTTP peers running inside the test process play the receiving
 * hosts: their handlers choose status, delay or stall, and they record requests and accepted
 * connections. Outcomes gathers the reports under a lock so that a test can wait for a number of
 * them. The tests cover what counts as a reply, how redirects are followed, how connections are
 * reused, and how the limits and stopping behave.
 */
#include "platform/http_client/callback_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/http_peer.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::http_client;
using Kind = hc::PostOutcome::Kind;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// Outcomes as the sender reports them, in the order they come.
class Outcomes {
public:
    // The callable holds this object's address, so the object has to live until the last report is
    // in. Notifying while the lock is held keeps a woken waiter from returning, and perhaps
    // destroying the object, before notify_all has finished.
    hc::CallbackSender::Done done() {
        return [this](const hc::PostOutcome& outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
            arrived_.notify_all();
        };
    }
    // The first `count` outcomes, once they are in (fails the test otherwise).
    std::vector<hc::PostOutcome> wait(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // The list is not cleared, so counts are cumulative over a test. A timeout only records a
        // failure, and the copy returned may then hold fewer than asked for.
        EXPECT_TRUE(arrived_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; }))
            << "only " << outcomes_.size() << " of " << count << " outcomes";
        return outcomes_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<hc::PostOutcome> outcomes_;
};

PeerReply reply_of(int status, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    PeerReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = std::move(headers);
    return reply;
}

// One POST through a fresh sender, and its outcome.
hc::PostOutcome post_once(const std::string& url, const std::string& body,
                          const hc::CallbackSenderOptions& options = {}) {
    hc::CallbackSender sender(options);
    Outcomes outcomes;
    EXPECT_TRUE(sender.post(url, body, outcomes.done()));
    auto all = outcomes.wait(1);
    // After a timeout the list can be empty and front() would be undefined, so a default outcome
    // is returned and the caller's checks go on.
    return all.empty() ? hc::PostOutcome{} : all.front();
}

// Established client connections of this process to 127.0.0.1:`port`, from /proc/net/tcp.
int open_connections_to(unsigned short port) {
    std::ifstream table("/proc/self/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Addresses are written as hex IP:port, so port 8080 reads 1F90, and state 01 is
        // ESTABLISHED. Matching the remote column leaves out the peer's own ends of the
        // connections, which have the port in the local column.
        const auto remote_port = std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16);
        count += remote_port == port && state == "01" ? 1 : 0;
    }
    return count;
}

TEST(CallbackSenderTest, PostsTheBodyAsJsonAndReportsEveryStatusAsAReply) {
    HttpPeer peer([](const PeerRequest& r) {
        if (r.target == "/created") {
            return reply_of(201, "made");
        }
        if (r.target == "/moved") {
            return reply_of(302, "no location here");
        }
        return r.target == "/broken" ? reply_of(500, "oops") : reply_of(200, "{\"ok\":true}");
    });
    // The lone \xE4 byte is not valid UTF-8 and the padding takes the body past 3000 bytes; the
    // peer must still receive it byte for byte.
    const std::string body =
        std::string("{\"EventName\":\"s3:ObjectRemoved\",\"k\":\"\xE4\"}") + std::string(3000, ' ');
    struct Case {
        const char* path;
        long status;
        const char* reply_body;
    } const cases[] = {
        {"/events", 200, "{\"ok\":true}"},
        {"/created", 201, "made"},
        {"/broken", 500, "oops"},
        {"/moved", 302, "no location here"}, // a redirect without a Location is a reply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto outcome = post_once(peer.url(c.path), body);
        EXPECT_EQ(outcome.kind, Kind::Reply) << outcome.error;
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.body, c.reply_body);
    }
    auto seen = peer.requests();
    // One request for each case also shows that the 302 without a Location led to no second
    // request.
    ASSERT_EQ(seen.size(), std::size(cases));
    for (const auto& request : seen) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, body);
        EXPECT_EQ(request.header("content-type"), "application/json");
        EXPECT_FALSE(request.header("expect")) << "no 100-continue round trip";
    }
}

TEST(CallbackSenderTest, RedirectsKeepOrDropTheBodyByTheirStatus) {
    HttpPeer peer([](const PeerRequest& r) {
        if (r.target.starts_with("/from/")) {
            // "/from/" is six characters, so the rest is the status to answer with: "/from/307"
            // gives 307.
            return reply_of(std::stoi(r.target.substr(6)), "", {{"Location", "/to?x=1"}});
        }
        // Echoing method and body lets the final reply show what the redirected request carried:
        // the original POST and its JSON after 307, "GET " with nothing behind it after 303.
        return reply_of(200, r.method + " " + r.body);
    });
    struct Case {
        int status;
        const char* method;
        bool body;
    } const cases[] = {
        {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
        {307, "POST", true}, {308, "POST", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto outcome = post_once(peer.url("/from/" + std::to_string(c.status)), "{\"a\":1}");
        EXPECT_EQ(outcome.kind, Kind::Reply) << outcome.error;
        EXPECT_EQ(outcome.status, 200);
        EXPECT_EQ(outcome.body, std::string(c.method) + " " + (c.body ? "{\"a\":1}" : ""));
        const auto second = peer.requests().back();
        EXPECT_EQ(second.target, "/to?x=1");
        EXPECT_EQ(second.header("content-type").has_value(), c.body);
    }
}

TEST(CallbackSenderTest, TenRequestsAtMostThenTheRedirectIsAFailureWithItsReply) {
    // /hop/N redirects to /hop/N+1 until N reaches the stop given in the first path.
    HttpPeer peer([](const PeerRequest& r) {
        // For "/hop/10/1" the last slash is at index 7, so the two characters from index 5 give
        // stop 10 and the rest gives hop 1.
        const auto slash = r.target.rfind('/');
        const int stop = std::stoi(r.target.substr(5, slash - 5));
        const int hop = std::stoi(r.target.substr(slash + 1));
        if (hop < stop) {
            return reply_of(307, "", {{"Location", fmt::format("/hop/{}/{}", stop, hop + 1)}});
        }
        return reply_of(200, "arrived");
    });
    // Nine redirects: the tenth request gets the answer.
    auto nine = post_once(peer.url("/hop/10/1"), "{}");
    EXPECT_EQ(nine.kind, Kind::Reply) << nine.error;
    EXPECT_EQ(nine.body, "arrived");
    EXPECT_EQ(peer.requests().size(), 10U);

    // Hops 1 to 10 all answer 307, so the tenth reply still points onward. Its target /hop/11/11
    // is named in the error but not requested, which leaves 10 requests from each chain and 20 in
    // total.
    auto ten = post_once(peer.url("/hop/11/1"), "{}");
    EXPECT_EQ(ten.kind, Kind::FailedWithReply);
    EXPECT_EQ(ten.status, 307);
    EXPECT_EQ(ten.error, "Post \"" + peer.url("/hop/11/11") + "\": stopped after 10 redirects");
    EXPECT_EQ(peer.requests().size(), 20U);
}

TEST(CallbackSenderTest, EveryWayOfGettingNoReplyIsNoReply) {
    HttpPeer slow([](const PeerRequest& r) {
        if (r.target == "/hop") {
            return reply_of(308, "", {{"Location", "/slow"}});
        }
        // Longer than the 500 ms limit and the 1400 ms bound checked below, so a sender that
        // waited for this reply would fail the timing check.
        std::this_thread::sleep_for(1500ms);
        return reply_of(200, "late");
    });
    HttpPeer to_ftp([](const PeerRequest&) {
        return reply_of(302, "", {{"Location", "ftp://127.0.0.1/x"}});
    });
    const hc::CallbackSenderOptions quick{.time_limit = 500ms};
    struct Case {
        const char* name;
        std::string url;
    } const cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/"},
        {"no reply in time", slow.url("/slow")},
        {"no reply in time after a redirect", slow.url("/hop")},
        {"unsupported scheme", "ftp://127.0.0.1/events"},
        {"redirect to an unsupported scheme", to_ftp.url("/")},
        {"not a URL", "not a url"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto outcome = post_once(c.url, "{}", quick);
        // NoReply covers a limit that runs out, a refused connection and a URL that cannot be
        // used; the status stays 0 because no final answer came, even where a redirect was
        // answered first.
        EXPECT_EQ(outcome.kind, Kind::NoReply);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(outcome.error.starts_with("Post \"")) << outcome.error;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    }
}

TEST(CallbackSenderTest, ABodyCutShortIsStillTheReply) {
    HttpPeer peer([](const PeerRequest& r) {
        PeerReply reply = reply_of(202, std::string(200 * 1024, 'x'));
        reply.stall = r.target == "/stall"; // the head, then nothing
        return reply;
    });
    const hc::CallbackSenderOptions quick{.time_limit = 500ms};
    auto stalled = post_once(peer.url("/stall"), "{}", quick);
    // The status came with the head, so running into the time limit while waiting for the body
    // does not turn the outcome into a failure.
    EXPECT_EQ(stalled.kind, Kind::Reply) << stalled.error;
    EXPECT_EQ(stalled.status, 202);
    EXPECT_EQ(stalled.body, "");
    // The reply is larger than what the sender keeps: of 200 KiB the outcome holds the first 64
    // KiB, 65536 bytes, and the kind is still Reply.
    auto large = post_once(peer.url("/large"), "{}");
    EXPECT_EQ(large.kind, Kind::Reply) << large.error;
    EXPECT_EQ(large.body, std::string(64 * 1024, 'x'));
}

TEST(CallbackSenderTest, TheEnvironmentsProxyIsNotUsed) {
    HttpPeer proxy([](const PeerRequest&) { return reply_of(502, "from the proxy"); });
    HttpPeer target([](const PeerRequest&) { return reply_of(200, "direct"); });
    const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    testsupport::ScopedEnv upper("HTTP_PROXY", proxy_url);
    testsupport::ScopedEnv lower("http_proxy", proxy_url);
    // An inherited exemption for the loopback would bypass the proxy anyway, and the test would
    // then prove nothing.
    testsupport::ScopedEnv none("NO_PROXY", std::nullopt);
    testsupport::ScopedEnv none_lower("no_proxy", std::nullopt);
    // curl itself would take the loopback through the proxy named in the environment.
    auto outcome = post_once(target.url("/"), "{}");
    EXPECT_EQ(outcome.body, "direct");
    EXPECT_EQ(proxy.accepted(), 0);
}

TEST(CallbackSenderTest, ConnectionsAreReusedAndFewStayIdleAfterABurst) {
    std::atomic<int> busy{0};
    std::atomic<int> most_busy{0};
    HttpPeer peer([&](const PeerRequest& r) {
        // Raises the recorded peak without a lock. If another thread changes it first, the failed
        // exchange reloads seen: with now 4 and a peak just raised to 5, the loop ends and 5
        // stays.
        const int now = ++busy;
        for (int seen = most_busy.load();
             now > seen && !most_busy.compare_exchange_weak(seen, now);) {
        }
        if (r.target == "/slow") {
            std::this_thread::sleep_for(300ms);
        }
        // Lowered before the reply goes out, so a following request on a freed connection is not
        // counted together with this one.
        --busy;
        return reply_of(200, "ok");
    });
    hc::CallbackSender sender(hc::CallbackSenderOptions{.max_in_flight = 6});
    Outcomes outcomes;
    std::size_t posted = 0;
    auto one_after_another = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(sender.post(peer.url("/steady"), "{}", outcomes.done()));
            outcomes.wait(++posted);
        }
    };
    one_after_another(30);
    EXPECT_EQ(peer.accepted(), 1) << "one after another: one connection";

    // A burst of slow replies: as many at once as the sender allows, not one per host.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sender.post(peer.url("/slow"), "{}", outcomes.done()));
    }
    posted += 10;
    outcomes.wait(posted);
    EXPECT_EQ(most_busy.load(), 6);
    const int after_burst = peer.accepted();
    // Six at once need six connections: the one left by the steady requests and five new ones.
    EXPECT_EQ(after_burst, 6);

    // The next requests reuse what the burst left and close the idle ones beyond two.
    one_after_another(10);
    EXPECT_EQ(peer.accepted(), after_burst);
    // Polled because idle connections may be closed a little after the last outcome is reported.
    EXPECT_TRUE(testsupport::eventually([&] { return open_connections_to(peer.port()) == 2; }, 2s))
        << open_connections_to(peer.port()) << " connections left open to one host";
    for (const auto& outcome : outcomes.wait(posted)) {
        EXPECT_EQ(outcome.status, 200);
    }
}

TEST(CallbackSenderTest, ABurstToAQuickHostRidesTheConnectionsAlreadyOpen) {
    HttpPeer peer([](const PeerRequest&) { return reply_of(200, "ok"); });
    hc::CallbackSender sender;
    Outcomes outcomes;
    // Awaited on its own so that an open connection can be there when the burst begins; the 200
    // posts then bring the total to 201.
    ASSERT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
    outcomes.wait(1);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
    }
    for (const auto& outcome : outcomes.wait(201)) {
        EXPECT_EQ(outcome.status, 200);
    }
    // One per callback would be 200; the bound leaves room for a loaded machine.
    EXPECT_LE(peer.accepted(), 20) << "not one connection per callback of the burst";
}

TEST(CallbackSenderTest, ASteadyLoadAboveTheIdleAllowanceKeepsItsConnections) {
    // Each reply takes 50 ms and a POST starts every 15 ms: three or four are always under way.
    HttpPeer peer([](const PeerRequest&) {
        std::this_thread::sleep_for(50ms);
        return reply_of(200, "ok");
    });
    hc::CallbackSender sender;
    Outcomes outcomes;
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
        std::this_thread::sleep_for(15ms);
    }
    outcomes.wait(80);
    // Closing each connection after its POST would take 80; a loaded machine (or a sanitizer
    // build) stretches the replies and keeps a few more under way, so the bound is loose.
    EXPECT_LT(peer.accepted(), 40) << "connections are kept while they are busy";
}

TEST(CallbackSenderTest, BoundedLineAndStopGivesUpWhatIsLeft) {
    HttpPeer peer([](const PeerRequest&) {
        PeerReply reply = reply_of(200, "never sent");
        reply.stall = true; // the head, then nothing
        return reply;
    });
    hc::CallbackSender sender(hc::CallbackSenderOptions{
        .max_in_flight = 1, .max_waiting = 2, .max_held_bytes = 1000, .time_limit = 10s});
    Outcomes outcomes;
    EXPECT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
    // The first post has to leave the line before the others join. While it was still waiting, the
    // third could find both places taken and be refused.
    EXPECT_TRUE(testsupport::eventually([&] { return sender.counts().in_flight == 1; }, 2s));
    EXPECT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
    EXPECT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return sender.counts().in_flight == 1 && sender.counts().waiting == 2; }, 2s));
    EXPECT_FALSE(sender.post(peer.url("/"), "{}", outcomes.done())) << "the line is full";

    // A body of exactly the bound is refused, so a post needs some room beyond its body or the
    // bound itself is excluded.
    hc::CallbackSender small(hc::CallbackSenderOptions{.max_held_bytes = 100});
    EXPECT_FALSE(small.post(peer.url("/"), std::string(100, 'x'), outcomes.done()))
        << "beyond the byte bound";

    const auto start = std::chrono::steady_clock::now();
    // One under way and two waiting make three given up. The time limit of 10 s is far off, so it
    // is the 200 ms grace that ends the stalled post.
    EXPECT_EQ(sender.stop(200ms), 3U);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(sender.stop(0ms), 3U);
    EXPECT_FALSE(sender.post(peer.url("/"), "{}", outcomes.done())) << "stopped";
    EXPECT_EQ(outcomes.size(), 0U) << "given-up posts report nothing";
}

TEST(CallbackSenderTest, StopWaitsForPostsUnderWayWithinTheGrace) {
    HttpPeer peer([](const PeerRequest&) {
        std::this_thread::sleep_for(200ms);
        return reply_of(200, "done");
    });
    hc::CallbackSender sender;
    Outcomes outcomes;
    ASSERT_TRUE(sender.post(peer.url("/"), "{}", outcomes.done()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.stop(5s), 0U);
    // Checked without waiting: the outcome has been reported by the time stop returns.
    EXPECT_EQ(outcomes.size(), 1U);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "done as soon as it is answered";
}

} // namespace
