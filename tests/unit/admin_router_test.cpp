/*
 * Checks the admin endpoint from two sides: the parser that splits listen text into host and port,
 * and the router that serves metrics, health and readiness. The parser is called directly on a
 * table of inputs. The router runs in a real server on loopback and is queried over HTTP, while a
 * flag read by the readiness callback is switched between requests so that one running server
 * shows both answers.
 */
#include "routers/admin_router.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/metrics/metrics.h"
#include "service/cache/cache_store.h"
#include "service/image_work.h"
#include "service/proxy/proxy_parts.h"
#include "service/proxy/proxy_purge.h"
#include "support/process.h"
#include "support/settings_keys.h"
#include "support/test_server.h"

namespace {

TEST(AdminRouterTest, ListenAddresses) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        unsigned short port;
    };
    // The port is required and must fit 0 to 65535, and an IPv6 host needs brackets, which are
    // stripped: "[::1]:0" gives host "::1" and port 0, while "::1:80" is refused.
    const Case cases[] = {
        {"127.0.0.1:9090", true, "127.0.0.1", 9090},
        {":9090", true, "", 9090},
        {"[::1]:0", true, "::1", 0},
        {"localhost:65535", true, "localhost", 65535},
        {"127.0.0.1", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:-1", false, "", 0},
        {"::1:80", false, "", 0},
        {"[::1:80", false, "", 0},
        {"[]:80", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = routers::parse_listen_address(c.text);
        ASSERT_EQ(address.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(address->host, c.host);
            EXPECT_EQ(address->port, c.port);
        }
    }
}

TEST(AdminRouterTest, MetricsHealthAndReadinessOnlyOnTheirPaths) {
    // Atomic because the readiness callback may read it on a server thread, and declared before
    // the server so that it outlives the callback holding a reference to it.
    std::atomic<bool> ready{false};
    auto options = routers::admin_server_options({"127.0.0.1", 0});
    auto parts = std::make_shared<service::ProxyParts>(
        std::make_shared<service::CacheStore>(testing::TempDir(), 0),
        service::make_image_gate(testsupport::settings_from("")), 0);
    // An empty string from the callback means ready; other text is the reason, sent as the 503
    // body with a newline added.
    testsupport::RunningServer admin(
        options, routers::make_admin_router(
                     [&] { return ready ? std::string() : std::string("not yet"); }, parts, {}));
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* body_start;
    };
    const Case cases[] = {
        {"GET", "/metrics", 200, "# HELP"},   {"GET", "/healthz", 200, "ok\n"},
        {"GET", "/readyz", 503, "not yet\n"}, {"POST", "/metrics", 405, ""},
        {"GET", "/metrics/", 404, ""},        {"GET", "/", 404, ""},
    };
    platform::metrics::counter("admin_test_total", "Something, so the text is not empty.").inc();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto reply = testsupport::http({c.method, admin.url(c.path), {}, {}, 10000});
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body;
    }
    auto metrics = testsupport::http_get(admin.url("/metrics"));
    EXPECT_EQ(metrics.header("content-type").value_or(""),
              "text/plain; version=0.0.4; charset=utf-8");
    ready = true;
    auto now_ready = testsupport::http_get(admin.url("/readyz"));
    EXPECT_EQ(now_ready.status, 200);
    EXPECT_EQ(now_ready.body, "ready\n");
}

} // namespace
