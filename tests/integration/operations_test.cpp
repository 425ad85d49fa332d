// The admin listener of the real binary: metrics after a known mix of requests, readiness as
// the queue directory and the stop change it, and none of it on the public port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/unique_fd.h"
#include "support/http_peer.h"
#include "support/metrics_text.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/read_only_directory.h"
#include "support/service_instance.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServiceInstance;

// Connects and sends a request without waiting for the reply.
platform::UniqueFd send_request(unsigned short port, const std::string& request) {
    // The returned UniqueFd owns the connection, so a caller that lets it go closes the socket.
    // SOCK_CLOEXEC keeps a program started later by the test process from inheriting the socket
    // and holding it open.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function without a
    // value and this one has to return a descriptor.
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error that the check reports,
    // where SIGPIPE would end the whole test program. There is no loop for a partial send: fewer
    // bytes than the whole request fail the check.
    EXPECT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return fd;
}

// GoogleTest builds this fixture anew for each test, so the tests share neither the admin port,
// the temporary directory nor the two peers. The members are initialised before the constructor
// body runs; the upstream's handler looks at picture_ only when a request arrives, so it can be
// set up before the picture exists.
class IntegrationOperations : public testing::Test {
protected:
    IntegrationOperations() {
        testsupport::start_images();
        picture_ = testsupport::save(testsupport::photo_like(1000, 600), ".jpg");
    }

    // The service with the admin listener, the proxy on the upstream (cached), queue files
    // and callbacks; the notifications' origins are refused, so their jobs fail at once.
    ServiceInstance::Options options() const {
        // The last line ends in a newline, so a test can append further keys to the text. Both
        // peers and the admin port are members and thus already have their addresses when this is
        // called.
        return ServiceInstance::Options{
            .config = "admin_addr = 127.0.0.1:" + std::to_string(admin_port_) +
                      "\nlog_level = 6\nthumbbucket = thumbs\nallowed_origins = "
                      "http://127.0.0.1:1\ncallback_url = " +
                      callbacks_.url("/events") + "\nproxy_prefix = img\nproxy_domain = " +
                      upstream_.url("/") + "\nproxy_cache_times = 7\n",
            .env = {{"TMPDIR", temp_.path().string()}}};
    }
    std::string admin(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(admin_port_) + path;
    }
    // A failed scrape is reported but the body is still returned, so callers that poll just find
    // their series absent and try again.
    std::string scrape() const {
        auto reply = testsupport::http_get(admin("/metrics"));
        EXPECT_EQ(reply.status, 200) << reply.error;
        return reply.body;
    }
    double value(const std::string& series) const {
        return testsupport::metric_value(scrape(), series).value_or(-1);
    }
    // One series with its labels, written as it stands in the metrics text, and the figure it must
    // show. It serves both as the condition of the polling and as the list of checks after it.
    struct Expected {
        const char* series;
        double value;
    };
    // A reply is counted once its last byte is written, which can come just after the client
    // has read it: scrapes until every figure is as expected or a few seconds have passed.
    std::string scrape_expecting(std::span<const Expected> expected) const {
        // Kept outside the lambda so that the last scrape is returned even when the time runs out.
        // The caller then compares it figure by figure and can say which one is wrong.
        std::string text;
        testsupport::eventually(
            [&] {
                text = scrape();
                // All figures have to agree within a single scrape. A series missing from the text
                // gives an empty optional, which equals no number, so even an expected 0 must
                // really be exposed.
                return std::all_of(expected.begin(), expected.end(), [&](const Expected& e) {
                    return testsupport::metric_value(text, e.series) == e.value;
                });
            },
            std::chrono::seconds(5));
        return text;
    }

    // Declared before upstream_, whose handler reads it: members are destroyed in reverse order,
    // so the peer is gone before the picture is.
    std::string picture_;
    // Picked before the service starts, because the configuration text has to name the port.
    unsigned short admin_port_ = testsupport::free_port();
    testsupport::TempDir temp_{"gbopstmp"};
    // Each target gets the same picture. The slow one is matched by prefix, so it stalls whatever
    // transformation follows in the query.
    HttpPeer upstream_{[this](const PeerRequest& request) {
        PeerReply reply;
        reply.headers.emplace_back("Content-Type", "image/jpeg");
        reply.body = picture_;
        // The head promises the picture, then nothing comes.
        reply.stall = request.target.starts_with("/img/slow.jpg");
        return reply;
    }};
    HttpPeer callbacks_{[](const PeerRequest&) { return PeerReply{200, {}, "ok"}; }};
};

TEST_F(IntegrationOperations, CountersShowAKnownMixOfRequestsAndReadinessFollowsTheQueue) {
    ServiceInstance svc(options());
    // Fatal, since each later step reads figures or readiness through this listener.
    ASSERT_TRUE(testsupport::wait_for_port(admin_port_, std::chrono::seconds(10)));

    const auto json = std::vector<std::string>{"Content-Type: application/json"};
    EXPECT_EQ(testsupport::http_get(svc.url("/static/sample.png")).status, 200);
    // Both posts count as notifications received, queued and taken from the queue, yet only one
    // failed outcome and one callback are expected from the two.
    EXPECT_EQ(testsupport::http({"POST", svc.url("/minio"), "{}", json, 20000}).status, 200);
    const std::string removal =
        testsupport::read_file(testsupport::source_dir() / "tests/fixtures/minio_delete.json");
    EXPECT_EQ(testsupport::http({"POST", svc.url("/minio"), removal, json, 20000}).status, 200);
    // The same target twice: the first request has to fetch and store the picture, the second is
    // the one cache hit. The first status is fatal because the size of that body is used as an
    // expected figure below.
    const auto miss = testsupport::http_get(svc.url("/img/a.jpg?_act=w_300"));
    ASSERT_EQ(miss.status, 200) << miss.body;
    const auto hit = testsupport::http_get(svc.url("/img/a.jpg?_act=w_300"));
    EXPECT_EQ(hit.body, miss.body);
    // A body over the catch-all's limit, refused on its header.
    EXPECT_EQ(testsupport::status_line(
                  testsupport::raw_exchange(svc.port(), "POST /upload HTTP/1.1\r\nHost: x\r\n"
                                                        "Content-Length: 20000000\r\n\r\n")),
              "HTTP/1.1 413 Payload Too Large");

    // The worker and the callback are done in the background.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            // One text for all three conditions, so that they hold at the same moment and not in
            // three different scrapes.
            const auto text = scrape();
            return testsupport::metric_value(
                       text, R"(glimmerbox_thumbnail_outcomes_total{outcome="failed"})") == 1 &&
                   testsupport::metric_value(text, R"(glimmerbox_callbacks_total{outcome="ok"})") ==
                       1 &&
                   testsupport::metric_value(text, "glimmerbox_queue_jobs_running") == 0;
        },
        std::chrono::seconds(20)))
        << scrape();

    // The tally of the requests above: one static file, two webhooks, two proxy replies and the
    // refused upload, which appears both as 4xx of kind index and under code 413. The zeros show
    // that nothing was also counted under a neighbouring label. The bytes written to the cache are
    // those of the one miss; the hit adds none.
    const Expected expected[] = {
        {R"(glimmerbox_http_requests_total{class="2xx",kind="static"})", 1},
        {R"(glimmerbox_http_requests_total{class="2xx",kind="webhook"})", 2},
        {R"(glimmerbox_http_requests_total{class="2xx",kind="proxy"})", 2},
        {R"(glimmerbox_http_requests_total{class="4xx",kind="index"})", 1},
        {R"(glimmerbox_http_requests_total{class="5xx",kind="proxy"})", 0},
        {R"(glimmerbox_http_request_duration_seconds_count{kind="proxy"})", 2},
        {R"(glimmerbox_http_request_duration_seconds_count{kind="webhook"})", 2},
        {R"(glimmerbox_http_requests_refused_total{code="413"})", 1},
        {R"(glimmerbox_http_requests_refused_total{code="503"})", 0},
        {"glimmerbox_notifications_received_total", 2},
        {"glimmerbox_notifications_queued_total", 2},
        {"glimmerbox_queue_files_taken_total", 2},
        {"glimmerbox_queue_files_waiting", 0},
        {R"(glimmerbox_thumbnail_outcomes_total{outcome="failed"})", 1},
        {R"(glimmerbox_thumbnail_outcomes_total{outcome="made"})", 0},
        {R"(glimmerbox_thumbnail_outcomes_total{outcome="removed"})", 0},
        {R"(glimmerbox_callbacks_total{outcome="ok"})", 1},
        {R"(glimmerbox_callbacks_total{outcome="no_reply"})", 0},
        {"glimmerbox_proxy_cache_hits_total", 1},
        {"glimmerbox_proxy_cache_misses_total", 1},
        {"glimmerbox_proxy_cache_written_bytes_total", static_cast<double>(miss.body.size())},
        {"glimmerbox_proxy_upstream_errors_total", 0},
        {"glimmerbox_image_work_running", 0},
        {"glimmerbox_image_work_waiting", 0},
    };
    const std::string text = scrape_expecting(expected);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.series);
        EXPECT_EQ(testsupport::metric_value(text, e.series), e.value);
    }
    // Read at the scrape.
    EXPECT_GT(testsupport::metric_value(text, "process_resident_memory_bytes").value_or(0), 0);
    EXPECT_GT(testsupport::metric_value(text, "process_open_fds").value_or(0), 0);
    // The default of -1 tells a missing series from a true 0, which is allowed here, unlike for
    // the two figures above.
    EXPECT_GE(testsupport::metric_value(text, "glimmerbox_vips_tracked_memory_bytes").value_or(-1),
              0);

    // The admin paths are not on the public port: there they are ordinary index pages.
    for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
        // These requests come after the figures were compared, because they too are requests to
        // the public port and could change the counts.
        SCOPED_TRACE(path);
        const auto reply = testsupport::http_get(svc.url(path));
        EXPECT_THAT(reply.body, testing::Not(HasSubstr("# TYPE")));
        EXPECT_NE(reply.body, "ok\n");
        EXPECT_NE(reply.body, "ready\n");
    }
    EXPECT_EQ(testsupport::http_get(admin("/healthz")).body, "ok\n");
    auto ready = testsupport::http_get(admin("/readyz"));
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.body, "ready\n");

    // Left to the end of the test, so that a skip gives up only the checks that need a read-only
    // directory.
    testsupport::ReadOnlyDirectory read_only(svc.queue_dir());
    if (!read_only.done()) {
        GTEST_SKIP() << "this file system cannot make the queue directory read-only for root";
    }
    auto refused = testsupport::http_get(admin("/readyz"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_THAT(refused.body, HasSubstr("the queue directory is not writable: "));
    // The first newline must be the last character: a body of 40 characters must have it at index
    // 39. A second line, or no newline at all, fails.
    EXPECT_EQ(refused.body.find('\n'), refused.body.size() - 1) << "one line";
    // Readiness has to come back in the running service, without a restart.
    read_only.undo();
    EXPECT_EQ(testsupport::http_get(admin("/readyz")).status, 200);
    EXPECT_EQ(svc.interrupt(), 0);
}

TEST_F(IntegrationOperations, AFullPoolIsCountedAndTheStopIsNotReady) {
    // No bound on fetches from one upstream, so that stalled ones can fill the pool; all 160
    // connections come from one address.
    auto opts = options();
    *opts.config += "proxy_upstream_fetches = 0\nMaxConnectionsPerClient = 0\n";
    ServiceInstance svc(opts);
    ASSERT_TRUE(testsupport::wait_for_port(admin_port_, std::chrono::seconds(10)));
    // Stored before the pool fills up, so that the probes below need no upstream and depend only
    // on room in the pool.
    const auto cached = testsupport::http_get(svc.url("/img/a.jpg?_act=w_300"));
    ASSERT_EQ(cached.status, 200);

    // The image pool runs 32 requests and lets 128 wait: these fill it, stalled upstream.
    std::vector<platform::UniqueFd> held;
    // The widths run from 100 to 259, so all 160 targets differ and none can be served by
    // another's result. The descriptors are kept in held, which leaves the connections open until
    // the test ends.
    for (int i = 0; i < 160; ++i) {
        held.push_back(send_request(svc.port(), "GET /img/slow.jpg?_act=w_" +
                                                    std::to_string(100 + i) +
                                                    " HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // This waits for the requests that run. Whether the waiting places are taken as well shows
    // only in the loop below.
    ASSERT_TRUE(testsupport::eventually([&] { return upstream_.accepted() >= 32; },
                                        std::chrono::seconds(20)));
    // A cached reply is answered at once while the pool has room; once it is full, 503.
    int answered = 1;
    // The count above starts at 1 for the request that filled the cache. Three more replies with
    // 200 would make 4 answered and 3 hits, hence the answered - 1 below.
    long status = 0;
    // Stops at the first status other than 200, so exactly one refusal is counted. The pauses
    // alone allow about five seconds for the pool to fill.
    for (int tries = 0; tries < 100; ++tries) {
        status = testsupport::http_get(svc.url("/img/a.jpg?_act=w_300")).status;
        if (status != 200) {
            break;
        }
        ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(status, 503);

    // The stalled requests have had no reply yet, so they appear neither in a status class nor as
    // upstream errors.
    const Expected expected[] = {
        {R"(glimmerbox_http_requests_refused_total{code="503"})", 1},
        {R"(glimmerbox_http_requests_total{class="5xx",kind="proxy"})", 1},
        {R"(glimmerbox_http_requests_total{class="2xx",kind="proxy"})",
         static_cast<double>(answered)},
        {"glimmerbox_proxy_cache_hits_total", static_cast<double>(answered - 1)},
        {"glimmerbox_proxy_upstream_errors_total", 0},
    };
    const std::string text = scrape_expecting(expected);
    for (const auto& e : expected) {
        SCOPED_TRACE(e.series);
        EXPECT_EQ(testsupport::metric_value(text, e.series), e.value);
    }
    // A full pool refuses requests but does not make the service unready.
    EXPECT_EQ(testsupport::http_get(admin("/readyz")).status, 200);

    // The stalled requests hold the stop in its grace period; the admin listener answers.
    ASSERT_EQ(::kill(svc.process().pid(), SIGINT), 0);
    // The signal is sent directly, because interrupt() hands back the exit status and so returns
    // only after the end, too late to see this state.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            const auto reply = testsupport::http_get(admin("/readyz"));
            return reply.status == 503 && reply.body == "stopping\n";
        },
        std::chrono::seconds(4)));
    // The held connections are still open here, so the service has to end with status 0 although
    // their clients never hung up.
    EXPECT_EQ(svc.process().wait(std::chrono::seconds(15)), 0);
}

} // namespace
