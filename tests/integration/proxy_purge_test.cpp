// Purging the proxy cache: a removal notification takes the cached variants of the removed
// object, and the admin listener's POST /purge those of the request paths it is given, through
// the real binary with a real S3 server, an upstream on 127.0.0.1 and the cache on disk.

#include <algorithm>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/md5/md5.h"
#include "support/http_peer.h"
#include "support/notification.h"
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

class IntegrationProxyPurge : public testing::Test {
protected:
    void SetUp() override {
        testsupport::start_images();
        jpeg_ = testsupport::save(testsupport::photo_like(600, 400), ".jpg");
    }

    std::string config() const {
        return "log_level = 6\nthumbbucket = thumbs\nwork_thread = 1\nproxy_prefix = img\n"
               "proxy_domain = " +
               upstream_.url("/") +
               "\nproxy_cache_times = 7\nproxy_widths = 100,200\nproxy_formats = webp\n"
               "proxy_purge = on\nadmin_addr = 127.0.0.1:" +
               std::to_string(admin_port_) + "\n";
    }
    std::map<std::string, std::string> env() const {
        return {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                {"HOME", "/nonexistent"},
                {"TMPDIR", temp_.path().string()}};
    }
    // The cache file of the upstream target `target` with `suffix` behind its key.
    fs::path cache_file(const ServiceInstance& svc, const std::string& target,
                        const std::string& suffix = "") const {
        const std::string key = platform::md5::md5_hex(upstream_.url(target));
        return svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
    }
    static void ask(const ServiceInstance& svc, const std::string& target,
                    const std::string& accept = "") {
        std::vector<std::string> headers;
        if (!accept.empty()) {
            headers.push_back("Accept: " + accept);
        }
        auto reply = testsupport::http({"GET", svc.url(target), "", headers, 20000});
        ASSERT_EQ(reply.status, 200) << target << ": " << reply.body;
    }
    static bool gone_within(const fs::path& file, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (fs::exists(file)) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::string jpeg_;
    testsupport::TempDir temp_{"gbpurge"};
    unsigned short admin_port_ = testsupport::free_port();
    HttpPeer upstream_{[this](const PeerRequest& request) {
        return request.target.starts_with("/img/")
                   ? PeerReply{200, {{"Content-Type", "image/jpeg"}}, jpeg_}
                   : PeerReply{404, {}, "not found"};
    }};
};

TEST_F(IntegrationProxyPurge, ARemovalTakesEveryVariantOfItsObjectAndNothingElse) {
    S3Server s3({"thumbs"});
    ServiceInstance svc(ServiceInstance::Options{.config = config(), .env = env()});
    // Both formats of one width (150 is made as 200), the other width, and a neighbour. The
    // request spells "(" and ")" as they are, as browsers do: the purge must name the cache
    // entries the same way, not with S3's escapes (%28, %29).
    ask(svc, "/img/photos/2024/a%20b(1).jpg?_act=w_150");
    ask(svc, "/img/photos/2024/a%20b(1).jpg?_act=w_150", "image/webp");
    ask(svc, "/img/photos/2024/a%20b(1).jpg?_act=w_100");
    ask(svc, "/img/photos/2024/c.jpg?_act=w_100");
    const std::vector<fs::path> variants{
        cache_file(svc, "/img/photos/2024/a%20b(1).jpg?_act=w_200"),
        cache_file(svc, "/img/photos/2024/a%20b(1).jpg?_act=w_200", ".webp"),
        cache_file(svc, "/img/photos/2024/a%20b(1).jpg?_act=w_100"),
    };
    const fs::path neighbour = cache_file(svc, "/img/photos/2024/c.jpg?_act=w_100");
    for (const auto& file : variants) {
        ASSERT_TRUE(fs::exists(file)) << file;
    }
    ASSERT_TRUE(fs::exists(neighbour));

    auto posted =
        testsupport::http({"POST",
                           svc.url("/minio"),
                           testsupport::minio_notification("ObjectRemoved:Delete", "photos",
                                                           "2024%2Fa+b%281%29.jpg", s3.endpoint()),
                           {"Content-Type: application/json"},
                           20000});
    ASSERT_EQ(posted.status, 200);
    for (const auto& file : variants) {
        EXPECT_TRUE(gone_within(file, std::chrono::seconds(20))) << file;
    }
    EXPECT_TRUE(fs::exists(neighbour));
    // The log line is written by the logger's own thread, maybe after the files are gone.
    constexpr std::string_view kPurgedLine = "Purged 3 proxy cache files of photos/2024/a b(1).jpg";
    testsupport::eventually([&] { return svc.log_text().find(kPurgedLine) != std::string::npos; },
                            std::chrono::seconds(10));
    EXPECT_THAT(svc.log_text(), testing::HasSubstr(std::string(kPurgedLine)));
}

TEST_F(IntegrationProxyPurge, TheAdminListenerPurgesTheRequestPathsItIsGiven) {
    ServiceInstance svc(ServiceInstance::Options{.config = config(), .env = env()});
    ask(svc, "/img/photos/x.jpg?_act=w_200");
    ask(svc, "/img/photos/x.jpg?_act=w_200", "image/webp");
    ask(svc, "/img/photos/y.jpg?_act=w_200");
    // The admin listener opens after the main one: wait for it as for the service itself.
    ASSERT_TRUE(testsupport::wait_for_port(admin_port_, std::chrono::seconds(20)))
        << svc.stderr_text() << svc.log_text();
    const std::string admin = "http://127.0.0.1:" + std::to_string(admin_port_);

    // w_120 names the w_200 entry; blank lines, paths outside the prefix and entries that do
    // not exist are no failure.
    auto reply = testsupport::http({"POST",
                                    admin + "/purge",
                                    "/img/photos/x.jpg?_act=w_120\n\n/other/page\n/img/none.jpg\n",
                                    {"Content-Type: text/plain"},
                                    20000});
    ASSERT_EQ(reply.status, 200) << reply.body << svc.stderr_text() << svc.log_text();
    EXPECT_EQ(reply.body, "purged 2 files\n");
    EXPECT_FALSE(fs::exists(cache_file(svc, "/img/photos/x.jpg?_act=w_200")));
    EXPECT_FALSE(fs::exists(cache_file(svc, "/img/photos/x.jpg?_act=w_200", ".webp")));
    EXPECT_TRUE(fs::exists(cache_file(svc, "/img/photos/y.jpg?_act=w_200")));

    // As curl --data-binary sends it: the type of a form, the body still lines of paths.
    reply = testsupport::http({"POST",
                               admin + "/purge",
                               "/img/photos/y.jpg?_act=w_200\n",
                               {"Content-Type: application/x-www-form-urlencoded"},
                               20000});
    EXPECT_EQ(reply.body, "purged 1 files\n");
    EXPECT_FALSE(fs::exists(cache_file(svc, "/img/photos/y.jpg?_act=w_200")));

    EXPECT_EQ(testsupport::http({"GET", admin + "/purge", "", {}, 20000}).status, 405);
}

} // namespace
