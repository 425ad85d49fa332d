// The stream as queue when things go wrong around it: a paused instance, a silently cut link,
// a stream nobody reads, wrong credentials, and a cluster's replicas. Real instances against
// Debian's nats-server on 127.0.0.1; short ack waits and ping intervals keep them quick.

#include <signal.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/http_peer.h"
#include "support/nats_admin.h"
#include "support/nats_fixtures.h"
#include "support/nats_server.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"
#include "support/tcp_forwarder.h"

namespace {

using testing::HasSubstr;
using testsupport::count_of;
using testsupport::done_indexes;
using testsupport::eventually;
using testsupport::NatsAdmin;
using testsupport::NatsServer;
using testsupport::recorded;
using testsupport::S3Server;
using testsupport::ServiceInstance;

std::string admin_line(unsigned short port) {
    return fmt::format("admin_addr = 127.0.0.1:{}\n", port);
}

testsupport::HttpReply readyz(unsigned short admin) {
    return testsupport::http_get(fmt::format("http://127.0.0.1:{}/readyz", admin));
}

// PUTs of thumbnails under `prefix`, per key.
std::map<std::string, int> puts_per_key(const S3Server& s3, const std::string& prefix) {
    std::map<std::string, int> puts;
    for (const auto& request : s3.requests()) {
        if (request.method == "PUT" && request.path.starts_with("/thumbs/" + prefix)) {
            ++puts[request.path];
        }
    }
    return puts;
}

// An instance stopped (SIGSTOP) past the ack wait while the server had handed it messages:
// another instance does them once the wait runs out, and the paused one, resumed, leaves what it
// held instead of writing the thumbnails a second time.
TEST(IntegrationNatsReliability, APausedInstanceLeavesWhatItHeldAndNothingIsWrittenTwice) {
    constexpr int kAckWait = 2;
    constexpr int kPerRound = 8;
    testsupport::start_images();
    S3Server s3({"thumbs"});
    NatsServer nats;
    const std::string jpeg = testsupport::save(testsupport::photo_like(64, 48), ".jpg");
    ServiceInstance paused(testsupport::nats_instance_options(nats, {}, kAckWait));
    ServiceInstance other(testsupport::nats_instance_options(nats, {}, kAckWait));
    testsupport::wait_consuming(paused);
    testsupport::wait_consuming(other);
    testsupport::Publisher publisher(nats);

    // The server hands a message to the paused instance only while a fetch of its is open, and
    // what it held comes back from that fetch or is dropped with the subscription: rounds go on
    // until a held message came back (and was left), the case that would write twice.
    bool handed_on = false;
    for (int round = 0;
         round < 5 && paused.log_text().find("Queue message left:") == std::string::npos; ++round) {
        SCOPED_TRACE(round);
        const std::string prefix = fmt::format("pause{}/", round);
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_TRUE(s3.put("photos", fmt::format("{}{}.jpg", prefix, i), jpeg, "image/jpeg"));
        }
        const std::size_t held_before = count_of(paused.log_text(), "was held");
        ASSERT_EQ(::kill(paused.process().pid(), SIGSTOP), 0);
        for (int i = 0; i < kPerRound; ++i) {
            publisher.publish(recorded(true, fmt::format("{}{}.jpg", prefix, i), s3.endpoint()));
        }
        const bool done = eventually(
            [&] { return done_indexes(s3, prefix).size() == static_cast<std::size_t>(kPerRound); },
            std::chrono::seconds(60));
        // Well past the ack wait, whatever the round held.
        std::this_thread::sleep_for(std::chrono::seconds(kAckWait + 1));
        ASSERT_EQ(::kill(paused.process().pid(), SIGCONT), 0);
        ASSERT_TRUE(done) << other.log_text();
        ASSERT_TRUE(
            eventually([&] { return count_of(paused.log_text(), "was held") > held_before; },
                       std::chrono::seconds(20)))
            << paused.log_text();
        handed_on = handed_on || other.log_text().find(" delivery 2") != std::string::npos;
    }
    EXPECT_TRUE(handed_on) << "the paused instance never held a message";
    EXPECT_EQ(paused.interrupt(), 0);
    EXPECT_EQ(other.interrupt(), 0);
    for (int round = 0; round < 5; ++round) {
        for (const auto& [path, puts] : puts_per_key(s3, fmt::format("pause{}/", round))) {
            EXPECT_EQ(puts, 1) << path << "\n" << paused.log_text();
        }
    }
}

// A link that goes silent (no reset, no end of stream) is found by the pings, logged once and
// shown by /readyz; once it carries again the instance reconnects and takes work.
TEST(IntegrationNatsReliability, ASilentlyCutLinkIsFoundLoggedOnceAndReconnected) {
    S3Server s3({"thumbs"});
    NatsServer nats;
    testsupport::TcpForwarder link(nats.port());
    const unsigned short admin = testsupport::free_port();
    ServiceInstance svc(
        testsupport::nats_instance_options(fmt::format("nats://127.0.0.1:{}", link.port()),
                                           admin_line(admin) + "nats_ping_interval = 1\n"));
    testsupport::wait_consuming(svc);
    ASSERT_TRUE(eventually([&] { return readyz(admin).status == 200; }, std::chrono::seconds(20)));

    link.cut();
    ASSERT_TRUE(eventually([&] { return readyz(admin).status == 503; }, std::chrono::seconds(20)))
        << svc.log_text();
    EXPECT_THAT(readyz(admin).body, HasSubstr("NATS connection is down"));
    // Reconnection attempts meet the silent link too, for a few rounds.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(readyz(admin).status, 503);

    link.mend();
    ASSERT_TRUE(eventually([&] { return readyz(admin).status == 200; }, std::chrono::seconds(30)))
        << svc.log_text();
    testsupport::Publisher publisher(nats);
    publisher.publish(recorded(false, "cut/1.jpg", s3.endpoint()));
    EXPECT_TRUE(
        eventually([&] { return done_indexes(s3, "cut/").size() == 1; }, std::chrono::seconds(30)))
        << svc.log_text();
    EXPECT_EQ(svc.interrupt(), 0);
    const std::string log = svc.log_text();
    EXPECT_EQ(count_of(log, "NATS connection lost"), 1U) << log;
    EXPECT_EQ(count_of(log, "NATS connection back after"), 1U) << log;
}

// A stream in the way: the instance is not ready while its consumer cannot be bound, and a
// notification is never stored where nobody reads it (the webhook answers 503 and the sender
// keeps it). Once the operator clears the way, the instance sets itself up and takes work.
TEST(IntegrationNatsReliability, AStreamInTheWayIsNotReadyAndNeverPublishedInto) {
    struct Case {
        const char* what;
        const char* stream;  // made by hand before the instance starts
        const char* subject; // its subject
        const char* reason;  // in /readyz
    } const cases[] = {
        {"our stream without our subject", "GLIMMERBOX", "other.events",
         "the NATS consumer glimmerbox is not bound"},
        {"another stream owning our subject", "OTHER", "minio.events",
         "the NATS stream GLIMMERBOX is not ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        S3Server s3({"thumbs"});
        NatsServer nats;
        NatsAdmin nats_admin(nats.url());
        std::string error;
        ASSERT_TRUE(nats_admin.create_stream(c.stream, c.subject, &error)) << error;
        const unsigned short admin = testsupport::free_port();
        ServiceInstance svc(testsupport::nats_instance_options(nats, admin_line(admin)));
        ASSERT_TRUE(
            eventually([&] { return readyz(admin).body.find(c.reason) != std::string::npos; },
                       std::chrono::seconds(30)))
            << readyz(admin).body << "\n"
            << svc.log_text();
        EXPECT_EQ(readyz(admin).status, 503);
        auto post = [&] {
            return testsupport::http({"POST",
                                      svc.url("/minio"),
                                      recorded(false, "way/1.jpg", s3.endpoint()),
                                      {"Content-Type: application/json"},
                                      20000});
        };
        const auto refused = post();
        EXPECT_EQ(refused.status, 503);
        EXPECT_TRUE(refused.header("retry-after"));
        EXPECT_EQ(nats_admin.stream(c.stream)->messages, 0U) << "stored where nobody reads it";

        ASSERT_TRUE(nats_admin.delete_stream(c.stream));
        ASSERT_TRUE(
            eventually([&] { return readyz(admin).status == 200; }, std::chrono::seconds(30)))
            << readyz(admin).body << "\n"
            << svc.log_text();
        EXPECT_EQ(post().status, 200);
        EXPECT_TRUE(eventually([&] { return done_indexes(s3, "way/").size() == 1; },
                               std::chrono::seconds(30)));
        EXPECT_EQ(svc.interrupt(), 0);
    }
}

// Credentials the server refuses are tried again and again with the same backoff, with the
// server's reason logged once; once the server takes them the instance comes up by itself.
TEST(IntegrationNatsReliability, RefusedCredentialsAreTriedAgainAndTheReasonLoggedOnce) {
    S3Server s3({"thumbs"});
    NatsServer::Options server;
    server.token = "right";
    NatsServer nats(server);
    const unsigned short admin = testsupport::free_port();
    auto options = testsupport::nats_instance_options(nats, admin_line(admin));
    options.env["NATS_TOKEN"] = "wrong";
    ServiceInstance svc(options);
    ASSERT_TRUE(eventually([&] { return count_of(nats.log_text(), "authentication error") >= 4; },
                           std::chrono::seconds(30)))
        << nats.log_text() << "\n"
        << svc.log_text();
    EXPECT_EQ(readyz(admin).status, 503);
    EXPECT_EQ(count_of(svc.log_text(), "Authorization Violation"), 1U) << svc.log_text();

    nats.stop();
    nats.set_token("wrong");
    nats.start();
    testsupport::wait_consuming(svc);
    EXPECT_TRUE(eventually([&] { return readyz(admin).status == 200; }, std::chrono::seconds(20)))
        << readyz(admin).body;
    EXPECT_EQ(svc.interrupt(), 0);
}

// On a three-node cluster the stream is made with the configured replicas; an instance
// configured otherwise later uses the stream and consumer as they are and says how they differ.
TEST(IntegrationNatsReliability, TheStreamGetsItsReplicasAndDifferencesAreLogged) {
    S3Server s3({"thumbs"});
    testsupport::NatsCluster cluster;
    {
        ServiceInstance svc(
            testsupport::nats_instance_options(cluster.urls(), "nats_replicas = 3\n"));
        ASSERT_TRUE(
            eventually([&] { return testsupport::consuming(svc); }, std::chrono::seconds(60)))
            << svc.log_text();
        EXPECT_THAT(svc.log_text(), HasSubstr("3 replica(s)"));
        EXPECT_EQ(svc.interrupt(), 0);
    }
    NatsAdmin nats_admin(cluster.node(1).url());
    const auto stream = nats_admin.stream("GLIMMERBOX");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->replicas, 3);
    EXPECT_EQ(stream->peers, 2);

    ServiceInstance svc(
        testsupport::nats_instance_options(cluster.urls(), "nats_replicas = 1\n", 7));
    testsupport::wait_consuming(svc);
    const std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("NATS stream GLIMMERBOX is used as it is, although its replicas "
                               "are 3, not 1"));
    EXPECT_THAT(log, HasSubstr("NATS consumer glimmerbox is used as it is, although its ack wait "
                               "is 5 s, not 7 s"));
    EXPECT_EQ(svc.interrupt(), 0);
}

} // namespace
