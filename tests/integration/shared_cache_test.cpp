// The shared cache in a bucket: real instances with the S3 test server as the shared cache (and
// HTTP peers standing in for one that is down, slow or refusing), an upstream on 127.0.0.1.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "platform/md5/md5.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::S3Server;
using testsupport::ServiceInstance;

class IntegrationSharedCache : public testing::Test {
protected:
    void SetUp() override {
        testsupport::start_images();
        jpeg_ = testsupport::save(testsupport::photo_like(300, 200), ".jpg");
    }

    ServiceInstance::Options options(const std::string& endpoint, unsigned short admin_port = 0,
                                     const std::string& secret = S3Server::kSecretKey) const {
        return ServiceInstance::Options{
            .config = fmt::format(
                "log_level = 6\nthumbbucket = thumbs\nproxy_prefix = img\nproxy_domain = {}\n"
                "proxy_cache_times = 7\nproxy_widths = 100\nproxy_purge = on\n"
                "proxy_shared_cache = shared/cache\nproxy_shared_cache_endpoint = {}\n"
                "proxy_shared_cache_timeout = 1\n{}",
                upstream_.url("/"), endpoint,
                admin_port != 0 ? fmt::format("admin_addr = 127.0.0.1:{}\n", admin_port) : ""),
            .env = {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                    {"AWS_SECRET_ACCESS_KEY", secret},
                    {"HOME", "/nonexistent"}}};
    }
    // The cache file of `target` under the cache root.
    std::string cache_name(const std::string& target) const {
        const std::string key = platform::md5::md5_hex(upstream_.url(target));
        return key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key;
    }

    std::string jpeg_;
    std::atomic<int> fetches_{0};
    HttpPeer upstream_{[this](const PeerRequest& request) {
        ++fetches_;
        return request.target.starts_with("/img/")
                   ? PeerReply{200, {{"Content-Type", "image/jpeg"}}, jpeg_}
                   : PeerReply{404, {}, "not found"};
    }};
};

TEST_F(IntegrationSharedCache, ASecondInstanceIsAnsweredFromTheBucketAndAPurgeEmptiesIt) {
    S3Server s3({"thumbs", "shared"});
    const unsigned short admin_port = testsupport::free_port();
    ServiceInstance first(options(s3.endpoint(), admin_port));
    ServiceInstance second(options(s3.endpoint()));
    const std::string target = "/img/photos/a.jpg?_act=w_100";
    const std::string object = "cache/" + cache_name(target);

    auto made = testsupport::http_get(first.url(target));
    ASSERT_EQ(made.status, 200) << made.body;
    ASSERT_EQ(fetches_.load(), 1);
    ASSERT_TRUE(testsupport::eventually([&] { return s3.get("shared", object).has_value(); },
                                        std::chrono::seconds(20)))
        << first.log_text();
    EXPECT_EQ(s3.get("shared", object)->body, made.body);

    // The second instance has an empty cache of its own: the bucket answers, not the upstream,
    // and its local cache keeps the picture.
    auto shared = testsupport::http_get(second.url(target));
    ASSERT_EQ(shared.status, 200) << shared.body;
    EXPECT_EQ(shared.body, made.body);
    EXPECT_EQ(fetches_.load(), 1);
    EXPECT_TRUE(fs::exists(second.root() / "tmp/_cache" / cache_name(target)));

    ASSERT_TRUE(testsupport::wait_for_port(admin_port, std::chrono::seconds(20)))
        << first.stderr_text();
    auto purged = testsupport::http(
        {"POST", fmt::format("http://127.0.0.1:{}/purge", admin_port), target + "\n", {}, 20000});
    EXPECT_EQ(purged.status, 200) << purged.body;
    EXPECT_FALSE(s3.get("shared", object).has_value());
}

// A shared cache that does not answer, answers nothing in time or refuses costs each request at
// most its time limit: the picture comes from the upstream, and the outage is one log line.
TEST_F(IntegrationSharedCache, AFailingSharedCacheFallsThroughToTheUpstream) {
    HttpPeer slow([](const PeerRequest&) {
        PeerReply stalled;
        stalled.stall = true;
        return stalled;
    });
    HttpPeer refusing([](const PeerRequest&) {
        return PeerReply{403,
                         {{"Content-Type", "application/xml"}},
                         "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"};
    });
    const struct Case {
        const char* name;
        std::string endpoint;
    } cases[] = {
        {"down", fmt::format("http://127.0.0.1:{}", testsupport::free_port())},
        {"slow", slow.url("")},
        {"refusing", refusing.url("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceInstance svc(options(c.endpoint));
        for (const char* picture : {"a", "b", "c"}) {
            auto reply = testsupport::http_get(
                svc.url(fmt::format("/img/photos/{}.jpg?_act=w_100", picture)));
            EXPECT_EQ(reply.status, 200) << reply.body;
        }
        ASSERT_TRUE(testsupport::eventually(
            [&] { return svc.log_text().find("Shared cache error:") != std::string::npos; },
            std::chrono::seconds(10)));
        const std::string log = svc.log_text();
        EXPECT_EQ(log.find("Shared cache error:"), log.rfind("Shared cache error:")) << log;
    }
}

} // namespace
