// The stream as queue (queue_backend = nats): real glimmerbox instances against Debian's
// nats-server with JetStream and the S3 test server, all on 127.0.0.1. Notifications come as
// MinIO's NATS target sends them (published straight into the stream) or through the webhook.

#include <csignal>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "platform/nats/client.h"
#include "support/http_peer.h"
#include "support/metrics_text.h"
#include "support/nats_fixtures.h"
#include "support/nats_server.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::NatsServer;
using testsupport::S3Server;
using testsupport::ServiceInstance;

using testsupport::count_of;
using testsupport::done_indexes;
using testsupport::index_in;
using testsupport::Publisher;
using testsupport::recorded;
using testsupport::replaced;
using testsupport::wait_consuming;
constexpr int kWorkThreads = testsupport::kNatsWorkThreads;

ServiceInstance::Options instance_options(const NatsServer& nats, const std::string& extra = {},
                                          int ack_wait_seconds = 5) {
    return testsupport::nats_instance_options(nats, extra, ack_wait_seconds);
}

// Three instances share the stream; one dies with SIGKILL in the middle of a burst of 2000
// recorded notifications published straight into the stream, and is not started again.
TEST(IntegrationNats, ThreeInstancesShareTheStreamAndLoseNothingWhenOneDies) {
    constexpr int kTotal = 2000;
    constexpr int kCreationEvery = 10; // every tenth is a created picture, the others removals
    const std::string prefix = "burst/";
    testsupport::start_images();
    S3Server s3({"thumbs"});
    NatsServer nats;
    const std::string jpeg = testsupport::save(testsupport::photo_like(64, 48), ".jpg");
    for (int i = 0; i < kTotal; i += kCreationEvery) {
        ASSERT_TRUE(s3.put("photos", fmt::format("{}{}.jpg", prefix, i), jpeg, "image/jpeg"));
    }
    std::vector<std::unique_ptr<ServiceInstance>> instances;
    for (int n = 0; n < 3; ++n) {
        instances.push_back(std::make_unique<ServiceInstance>(instance_options(nats)));
    }
    for (const auto& svc : instances) {
        wait_consuming(*svc);
    }

    Publisher publisher(nats);
    std::atomic<int> published{0};
    std::jthread publishing([&] {
        for (int i = 0; i < kTotal; ++i) {
            publisher.publish(recorded(i % kCreationEvery == 0, fmt::format("{}{}.jpg", prefix, i),
                                       s3.endpoint()));
            ++published;
        }
    });
    ASSERT_TRUE(testsupport::eventually(
        [&] { return done_indexes(s3, prefix).size() >= kTotal / 3; }, std::chrono::minutes(3)));
    EXPECT_EQ(instances[1]->process().signal_and_wait(SIGKILL, std::chrono::seconds(10)),
              128 + SIGKILL);
    const std::size_t done_at_kill = done_indexes(s3, prefix).size();
    publishing.join();

    ASSERT_TRUE(testsupport::eventually(
        [&] { return done_indexes(s3, prefix).size() == static_cast<std::size_t>(kTotal); },
        std::chrono::minutes(4)))
        << done_indexes(s3, prefix).size() << " of " << kTotal << " done";
    for (int i = 0; i < kTotal; i += kCreationEvery) {
        auto thumb = s3.get("thumbs", fmt::format("{}{}.jpg", prefix, i));
        ASSERT_TRUE(thumb) << i;
        EXPECT_EQ(thumb->content_type, "image/jpeg");
    }
    EXPECT_EQ(instances[0]->interrupt(), 0);
    EXPECT_EQ(instances[2]->interrupt(), 0);

    // Only the jobs the killed instance had taken come again, once its acknowledgement wait
    // ran out: at most its job slots, plus acknowledgements it had not sent yet.
    const std::regex redelivery(
        R"(Queue message taken:stream GLIMMERBOX sequence \d+ delivery [2-9])");
    std::size_t redelivered = 0;
    for (int n : {0, 2}) {
        const std::string log = instances[static_cast<std::size_t>(n)]->log_text();
        redelivered += static_cast<std::size_t>(std::distance(
            std::sregex_iterator(log.begin(), log.end(), redelivery), std::sregex_iterator()));
        EXPECT_THAT(log, testing::Not(HasSubstr("given up")));
    }
    std::map<int, int> jobs_per_index;
    for (const auto& request : s3.requests()) {
        if (request.method == "DELETE" && request.path.starts_with("/thumbs/" + prefix)) {
            ++jobs_per_index[index_in(request.path, prefix)];
        }
    }
    const auto repeated = std::count_if(jobs_per_index.begin(), jobs_per_index.end(),
                                        [](const auto& entry) { return entry.second > 1; });
    std::cout << "nats scale-out: " << kTotal << " notifications, " << done_at_kill
              << " done when one of 3 instances was killed, " << redelivered
              << " redelivered to the others, " << repeated << " removals done twice" << std::endl;
    EXPECT_LE(redelivered, static_cast<std::size_t>(2 * kWorkThreads));
}

// The webhook with queue_backend = nats: a 200 means the notification is in the stream; while
// the server is away the webhook answers 503 and /readyz says why; once it is back nothing
// answered 200 is missing.
TEST(IntegrationNats, WebhookPublishesAndAnswers503WhileTheServerIsAway) {
    S3Server s3({"thumbs"});
    NatsServer nats;
    const unsigned short admin = testsupport::free_port();
    ServiceInstance svc(instance_options(nats, fmt::format("admin_addr = 127.0.0.1:{}", admin)));
    wait_consuming(svc);
    const std::string readyz = fmt::format("http://127.0.0.1:{}/readyz", admin);
    const std::string metrics = fmt::format("http://127.0.0.1:{}/metrics", admin);
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::http_get(readyz).status == 200; },
                                        std::chrono::seconds(20)));

    const std::string prefix = "hook/";
    auto post = [&](int i) {
        return testsupport::http(
            {"POST",
             svc.url("/minio"),
             recorded(false, fmt::format("{}{}.jpg", prefix, i), s3.endpoint()),
             {"Content-Type: application/json"},
             20000});
    };
    for (int i = 0; i < 20; ++i) {
        auto reply = post(i);
        ASSERT_EQ(reply.status, 200);
        EXPECT_THAT(reply.body, testing::StartsWith(R"({"Code":200,"Msg":"success","Data":")"));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return done_indexes(s3, prefix).size() == 20; },
                                        std::chrono::seconds(60)));

    // Answered, then the server goes at once: they wait in its store.
    for (int i = 20; i < 40; ++i) {
        ASSERT_EQ(post(i).status, 200);
    }
    nats.stop();
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::http_get(readyz).status == 503; },
                                        std::chrono::seconds(20)));
    EXPECT_THAT(testsupport::http_get(readyz).body, HasSubstr("NATS connection is down"));
    std::vector<int> refused;
    for (int i = 40; i < 50; ++i) {
        auto reply = post(i);
        EXPECT_EQ(reply.status, 503);
        EXPECT_TRUE(reply.header("retry-after"));
        refused.push_back(i);
    }
    EXPECT_EQ(
        testsupport::metric_value(testsupport::http_get(metrics).body, "glimmerbox_nats_connected"),
        0);

    nats.start();
    ASSERT_TRUE(testsupport::eventually([&] { return testsupport::http_get(readyz).status == 200; },
                                        std::chrono::seconds(30)));
    // MinIO sends again what was refused.
    for (int i : refused) {
        EXPECT_TRUE(testsupport::eventually([&] { return post(i).status == 200; },
                                            std::chrono::seconds(30)));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return done_indexes(s3, prefix).size() == 50; },
                                        std::chrono::seconds(90)))
        << done_indexes(s3, prefix).size() << " of 50 done";
    const std::string log = svc.log_text();
    EXPECT_EQ(count_of(log, "NATS connection lost"), 1U) << log;
    EXPECT_EQ(count_of(log, "NATS connection back after"), 1U);
    // The refused publishes are told in a few lines, not one per reply: when failing started,
    // a count every 10 s, and when it worked again.
    EXPECT_EQ(count_of(log, "(failing from now on"), 1U);
    EXPECT_EQ(count_of(log, "Publish to NATS works again after"), 1U);
    EXPECT_LT(count_of(log, "Publish to NATS error:"), refused.size());
    EXPECT_EQ(
        testsupport::metric_value(testsupport::http_get(metrics).body, "glimmerbox_nats_connected"),
        1);
    EXPECT_EQ(svc.interrupt(), 0);
}

// A body over the server's max_payload (1 MiB by default, below the webhook's own limit) is
// refused with 413 and a line naming the server setting.
TEST(IntegrationNats, WebhookRefusesABodyOverTheServersMaxPayload) {
    S3Server s3({"thumbs"});
    NatsServer nats;
    ServiceInstance svc(instance_options(nats));
    wait_consuming(svc);
    std::string body = recorded(false, "big/1.jpg", s3.endpoint());
    // Padding MinIO's decoder skips: a large user metadata value.
    body = replaced(body, R"("sequencer":)",
                    R"("userMetadata":{"X-Amz-Meta-Pad":")" + std::string(1200 * 1024, 'p') +
                        R"("},"sequencer":)");
    auto reply = testsupport::http(
        {"POST", svc.url("/minio"), body, {"Content-Type: application/json"}, 20000});
    EXPECT_EQ(reply.status, 413) << svc.log_text();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return svc.log_text().find("raise max_payload") != std::string::npos; },
        std::chrono::seconds(10)));
}

// A notification whose job keeps failing for a transient reason (its storage server does not
// answer) is tried 3 times, then terminated and kept in tmp/queue.failed; bad input (empty, not
// JSON, beyond the body limit) is acknowledged with one error line and never holds up the rest.
TEST(IntegrationNats, FailingAndBadMessagesEndAndNeverBlockTheConsumer) {
    S3Server s3({"thumbs"});
    NatsServer::Options server;
    server.max_payload = 4 * 1024 * 1024;
    NatsServer nats(server);
    ServiceInstance svc(instance_options(nats));
    wait_consuming(svc);
    Publisher publisher(nats);

    const std::string unreachable = fmt::format("http://127.0.0.1:{}", testsupport::free_port());
    const std::string failing = recorded(false, "poison/1.jpg", unreachable);
    const std::uint64_t failing_seq = publisher.publish(failing);
    const std::uint64_t empty_seq = publisher.publish("");
    const std::uint64_t text_seq = publisher.publish("not json at all");
    const std::uint64_t huge_seq = publisher.publish(std::string(3 * 1024 * 1024, '{'));
    publisher.publish(recorded(false, "fine/1.jpg", s3.endpoint()));

    EXPECT_TRUE(testsupport::eventually([&] { return done_indexes(s3, "fine/").size() == 1; },
                                        std::chrono::seconds(30)));
    const std::string given_up =
        fmt::format("Queue message given up:stream GLIMMERBOX sequence {} failed 3 times, kept in",
                    failing_seq);
    ASSERT_TRUE(
        testsupport::eventually([&] { return svc.log_text().find(given_up) != std::string::npos; },
                                std::chrono::seconds(60)))
        << svc.log_text();
    const fs::path kept =
        svc.root() / fmt::format("tmp/queue.failed/nats-GLIMMERBOX-{}", failing_seq);
    EXPECT_EQ(testsupport::read_file(kept), failing);
    EXPECT_EQ(svc.interrupt(), 0);

    const std::string log = svc.log_text();
    EXPECT_EQ(count_of(log, given_up), 1U);
    EXPECT_EQ(count_of(log, fmt::format("sequence {} delivery", failing_seq)), 3U)
        << "delivered again after it was given up";
    for (const auto seq : {empty_seq, text_seq, huge_seq}) {
        SCOPED_TRACE(seq);
        EXPECT_EQ(
            count_of(log, fmt::format("Queue message error:stream GLIMMERBOX sequence {} ", seq)),
            1U)
            << log;
    }
}

// A stop gives back at once the messages of the jobs it abandons (the acknowledgement wait here
// is far longer than the test), and the poison guard counts those deliveries: the message whose
// job never ends is given up at its fourth delivery without running again.
TEST(IntegrationNats, AStopHandsBackRunningJobsAndThePoisonGuardCountsTheirDeliveries) {
    // The storage server takes each request and answers only at the end of the test.
    std::atomic<bool> answer{false};
    testsupport::HttpPeer stalling([&answer](const testsupport::PeerRequest&) {
        while (!answer.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return testsupport::PeerReply{};
    });
    struct Answer {
        std::atomic<bool>& answer;
        ~Answer() { answer.store(true); }
    } answer_at_end{answer};
    NatsServer nats;
    ServiceInstance svc(instance_options(nats, {}, 600));
    wait_consuming(svc);
    Publisher publisher(nats);
    const std::string body = recorded(false, "stall/1.jpg", stalling.url(""));
    const std::uint64_t seq = publisher.publish(body);
    for (int life = 1; life <= 3; ++life) {
        SCOPED_TRACE(life);
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                return svc.log_text().find(fmt::format("sequence {} delivery {}", seq, life)) !=
                       std::string::npos;
            },
            std::chrono::seconds(30)))
            << svc.log_text();
        EXPECT_EQ(svc.interrupt(), 0);
        EXPECT_THAT(svc.log_text(),
                    HasSubstr("stop: abandoned 0 running requests and 1 running jobs"));
        svc.start();
    }
    const std::string given_up = fmt::format(
        "Queue message given up:stream GLIMMERBOX sequence {} delivered 3 times without "
        "finishing, kept in",
        seq);
    ASSERT_TRUE(
        testsupport::eventually([&] { return svc.log_text().find(given_up) != std::string::npos; },
                                std::chrono::seconds(30)))
        << svc.log_text();
    EXPECT_EQ(testsupport::read_file(svc.root() /
                                     fmt::format("tmp/queue.failed/nats-GLIMMERBOX-{}", seq)),
              body);
    EXPECT_EQ(svc.interrupt(), 0);
    EXPECT_EQ(count_of(svc.log_text(), fmt::format("sequence {} delivery", seq)), 3U);
}

} // namespace

namespace {

// A job that runs for several acknowledgement waits renews the wait while it runs, so the
// message is not delivered a second time meanwhile.
TEST(IntegrationNats, ALongJobKeepsItsMessage) {
    constexpr auto kJob = std::chrono::seconds(6);
    testsupport::HttpPeer slow([kJob](const testsupport::PeerRequest&) {
        std::this_thread::sleep_for(kJob);
        testsupport::PeerReply reply;
        reply.status = 204;
        return reply;
    });
    NatsServer nats;
    ServiceInstance svc(instance_options(nats, {}, 2));
    wait_consuming(svc);
    Publisher publisher(nats);
    const std::uint64_t seq = publisher.publish(recorded(false, "slow/1.jpg", slow.url("")));
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return svc.log_text().find("Delete item's thumb file success:slow/1.jpg") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << svc.log_text();
    EXPECT_EQ(svc.interrupt(), 0);
    const std::string log = svc.log_text();
    EXPECT_EQ(count_of(log, fmt::format("sequence {} delivery", seq)), 1U) << log;
    EXPECT_EQ(slow.requests().size(), 1U);
}

} // namespace
