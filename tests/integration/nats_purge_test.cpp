// Purges for every instance: three real instances on one nats-server with JetStream, each with
// its own proxy cache, an upstream and the S3 test server on 127.0.0.1. Removals, overwrites and
// the admin listener's purge reach every instance, one that was down included.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/md5/md5.h"
#include "support/http_peer.h"
#include "support/nats_fixtures.h"
#include "support/nats_server.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpPeer;
using testsupport::NatsServer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::S3Server;
using testsupport::ServiceInstance;

constexpr auto kWait = std::chrono::seconds(30);

class IntegrationNatsPurge : public testing::Test {
protected:
    void SetUp() override {
        testsupport::start_images();
        jpeg_ = testsupport::save(testsupport::photo_like(300, 200), ".jpg");
        for (int n = 0; n < 3; ++n) {
            admin_ports_.push_back(testsupport::free_port());
            instances_.push_back(
                std::make_unique<ServiceInstance>(testsupport::nats_instance_options(
                    nats_,
                    fmt::format("proxy_prefix = img\nproxy_domain = {}\nproxy_cache_times = 7\n"
                                "proxy_widths = 100\nproxy_purge = on\n"
                                "admin_addr = 127.0.0.1:{}\n",
                                upstream_.url("/"), admin_ports_.back()))));
        }
        for (int n = 0; n < 3; ++n) {
            ASSERT_TRUE(ready(n)) << instances_[n]->log_text();
        }
    }

    std::string admin(int n, const std::string& path) const {
        return fmt::format("http://127.0.0.1:{}{}", admin_ports_[n], path);
    }
    bool ready(int n) const {
        return testsupport::eventually(
            [&] { return testsupport::http_get(admin(n, "/readyz")).status == 200; }, kWait);
    }
    // The cache file of w_100 of photos/<key> in instance n.
    fs::path cached(int n, const std::string& key) const {
        const std::string hash =
            platform::md5::md5_hex(upstream_.url("/img/photos/" + key + "?_act=w_100"));
        return instances_[n]->root() / "tmp/_cache" / hash.substr(0, 2) / hash.substr(2, 2) / hash;
    }
    void cache_everywhere(const std::string& key) {
        for (int n = 0; n < 3; ++n) {
            auto reply =
                testsupport::http_get(instances_[n]->url("/img/photos/" + key + "?_act=w_100"));
            ASSERT_EQ(reply.status, 200) << reply.body;
            ASSERT_TRUE(fs::exists(cached(n, key))) << n;
        }
    }
    bool gone(int n, const std::string& key) const {
        return testsupport::eventually([&] { return !fs::exists(cached(n, key)); }, kWait);
    }

    std::string jpeg_;
    S3Server s3_{{"thumbs"}};
    NatsServer nats_;
    HttpPeer upstream_{[this](const PeerRequest& request) {
        return request.target.starts_with("/img/")
                   ? PeerReply{200, {{"Content-Type", "image/jpeg"}}, jpeg_}
                   : PeerReply{404, {}, "not found"};
    }};
    std::vector<unsigned short> admin_ports_;
    std::vector<std::unique_ptr<ServiceInstance>> instances_;
};

TEST_F(IntegrationNatsPurge, RemovalOverwriteAndAdminPurgeReachEveryInstance) {
    testsupport::Publisher minio(nats_);

    // A removal, taken by one instance's job, purges the variant in all three.
    cache_everywhere("removed.jpg");
    minio.publish(testsupport::recorded(false, "removed.jpg", s3_.endpoint()));
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(gone(n, "removed.jpg")) << n;
    }

    // An overwrite while one instance is down: the other two purge at once, the third before it
    // reports ready again.
    cache_everywhere("replaced.jpg");
    ASSERT_EQ(instances_[2]->interrupt(), 0);
    ASSERT_TRUE(s3_.put("photos", "replaced.jpg", jpeg_, "image/jpeg"));
    minio.publish(testsupport::recorded(true, "replaced.jpg", s3_.endpoint()));
    EXPECT_TRUE(gone(0, "replaced.jpg"));
    EXPECT_TRUE(gone(1, "replaced.jpg"));
    ASSERT_TRUE(fs::exists(cached(2, "replaced.jpg")));
    instances_[2]->start();
    ASSERT_TRUE(ready(2)) << instances_[2]->log_text();
    EXPECT_FALSE(fs::exists(cached(2, "replaced.jpg")));

    // POST /purge on one admin listener: every instance.
    cache_everywhere("asked.jpg");
    auto reply = testsupport::http(
        {"POST", admin(1, "/purge"), "/img/photos/asked.jpg?_act=w_100\n", {}, 20000});
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "purged 1 files\n");
    for (int n = 0; n < 3; ++n) {
        EXPECT_TRUE(gone(n, "asked.jpg")) << n;
    }
}

} // namespace
