/*
 * Runs a real server on a loopback port, sends it raw HTTP and checks the counters that the
 * metrics text then shows. Each reply is expected once under the kind of its route and the class
 * of its status, while certain refusals are also counted by code. The series names start with the
 * prefix set in the server's options. The test first waits for the duration count of the last
 * requests, because the table of expected values is compared only once.
 */
#include "platform/http_server/request_metrics.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/http_server/server.h"
#include "platform/metrics/metrics.h"
#include "support/metrics_text.h"
#include "support/process.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::Response;
using platform::http::Router;
using platform::http::ServerOptions;
using testsupport::raw_exchange;
using testsupport::status_line;

Router kinds_router() {
    Router router;
    platform::http::Route small;
    small.matches = [](std::string_view path) { return path == "/small"; };
    small.handler = [](Request&) { return Response::empty(204); };
    // The 413 case sends 11 bytes, one over this limit. The route is already chosen by then, so
    // that refusal counts under small.
    small.body_limit = 10;
    small.kind = "small";
    router.add(std::move(small));
    // No kind of its own: "other".
    router.add_catch_all([](Request&) { return Response::empty(404); });
    return router;
}

ServerOptions options(const fs::path& static_dir, std::string prefix) {
    ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 lets the system pick a free port, which the test reads back from the running server.
    o.port = 0;
    o.static_dir = static_dir;
    o.io_threads = 1;
    o.handler_threads = 2;
    // The X-Big header of 3000 bytes does not fit in this, which brings about the 431.
    o.header_limit = 2048;
    o.metrics_prefix = std::move(prefix);
    return o;
}

// A series missing from the text reads as -1, so an expected 0 also proves that the series is
// exposed.
double value(const std::string& series) {
    return testsupport::metric_value(platform::metrics::exposition_text(), series).value_or(-1);
}

TEST(RequestMetricsTest, EveryReplyIsCountedOnceByKindAndClassAndRefusalsApart) {
    testsupport::TempDir tmp;
    fs::create_directories(tmp.path() / "static");
    testsupport::write_file(tmp.path() / "static" / "a.txt", "static file");
    testsupport::RunningServer server(options(tmp.path() / "static", "rmt"), kinds_router());
    const auto port = server.port();

    // Three requests on one connection: a static file, a route, a path static files refuse.
    const auto kept = raw_exchange(port, "GET /static/a.txt HTTP/1.1\r\nHost: x\r\n\r\n"
                                         "GET /small HTTP/1.1\r\nHost: x\r\n\r\n"
                                         "GET /static/%2e%2e/a.txt HTTP/1.1\r\nHost: x\r\n"
                                         "Connection: close\r\n\r\n");
    // This sees only the first of the three replies; the other two are checked through the
    // counters.
    EXPECT_EQ(status_line(kept), "HTTP/1.1 200 OK");
    struct Refusal {
        std::string request;
        std::string status;
    };
    const Refusal refusals[] = {
        {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890",
         "HTTP/1.1 413 Payload Too Large"},
        {"GET /small HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"BREW /small HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed"},
        {"GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.status);
        EXPECT_EQ(status_line(raw_exchange(port, r.request)), r.status);
    }

    struct Expected {
        const char* series;
        double value;
    };
    // Seven requests were sent: two static (the file and the refused path), two small (the 204 and
    // the 413) and three other. The duration counts include refused requests, which is why small
    // and static each expect 2 there.
    const Expected expected[] = {
        {R"(rmt_http_requests_total{class="2xx",kind="static"})", 1},
        {R"(rmt_http_requests_total{class="4xx",kind="static"})", 1},
        {R"(rmt_http_requests_total{class="2xx",kind="small"})", 1},
        {R"(rmt_http_requests_total{class="4xx",kind="small"})", 1}, // the 413
        // Before a route was chosen (431, 405), and the catch-all without a kind.
        {R"(rmt_http_requests_total{class="4xx",kind="other"})", 3},
        {R"(rmt_http_requests_total{class="5xx",kind="other"})", 0},
        {R"(rmt_http_requests_refused_total{code="413"})", 1},
        {R"(rmt_http_requests_refused_total{code="431"})", 1},
        {R"(rmt_http_requests_refused_total{code="503"})", 0},
        {R"(rmt_http_request_duration_seconds_count{kind="small"})", 2},
        {R"(rmt_http_request_duration_seconds_count{kind="static"})", 2},
    };
    // The last reply is counted once it is written, just after the client has it.
    EXPECT_TRUE(testsupport::eventually(
        [] { return value(R"(rmt_http_request_duration_seconds_count{kind="other"})") == 3; },
        std::chrono::seconds(5)));
    for (const auto& e : expected) {
        SCOPED_TRACE(e.series);
        EXPECT_EQ(value(e.series), e.value);
    }
}

} // namespace
