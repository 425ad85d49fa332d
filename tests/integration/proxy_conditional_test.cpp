// Conditional requests to the image proxy end to end: the real binary under proxy_conditional in
// front of an upstream on 127.0.0.1 that counts what it is asked.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server/http_date.h"
#include "platform/md5/md5.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpPeer;
using testsupport::HttpReply;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServiceInstance;

std::string http_date(std::chrono::seconds from_now) {
    return platform::http::format_http_date(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + from_now);
}

class IntegrationProxyConditional : public testing::Test {
protected:
    IntegrationProxyConditional() {
        testsupport::start_images();
        jpeg_ = testsupport::save(testsupport::photo_like(400, 200), ".jpg");
        png_ = testsupport::save(testsupport::photo_like(1000, 600), ".png");
    }

    ServiceInstance::Options options(const std::string& extra) const {
        return ServiceInstance::Options{
            .config = "proxy_prefix = img\nproxy_domain = " + upstream_.url("/") + "\n" + extra};
    }
    int asked(const std::string& target) const {
        int count = 0;
        for (const auto& request : upstream_.requests()) {
            count += request.target == target ? 1 : 0;
        }
        return count;
    }
    static HttpReply get(const ServiceInstance& svc, const std::string& target,
                         std::vector<std::string> headers = {}) {
        return testsupport::http({"GET", svc.url(target), {}, std::move(headers), 20000});
    }
    fs::path cache_file(const ServiceInstance& svc, const std::string& target) const {
        const std::string key = platform::md5::md5_hex(upstream_.url(target));
        return svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / key;
    }

    std::string jpeg_;
    std::string png_;
    HttpPeer upstream_{[this](const PeerRequest& request) {
        if (request.target.starts_with("/img/a.jpg")) {
            return PeerReply{200, {{"Content-Type", "image/jpeg"}}, jpeg_};
        }
        if (request.target.starts_with("/img/big.png")) {
            return PeerReply{200, {{"Content-Type", "image/png"}}, png_};
        }
        return PeerReply{404, {}, "not found"};
    }};
};

// Off by default: replies carry no validators and validators are not looked at.
TEST_F(IntegrationProxyConditional, OffByDefault) {
    ServiceInstance svc(options("proxy_cache_times = 7\n"));
    for (int round = 0; round < 2; ++round) {
        auto reply = get(svc, "/img/a.jpg?_act=w_100", {"If-None-Match: *"});
        ASSERT_EQ(reply.status, 200);
        EXPECT_FALSE(reply.header("etag"));
        EXPECT_FALSE(reply.header("last-modified"));
    }
}

TEST_F(IntegrationProxyConditional, CacheHitsAndMissesAnswer304ForEitherValidator) {
    ServiceInstance svc(options("proxy_cache_times = 7\nproxy_conditional = on\n"));
    const std::string target = "/img/a.jpg?_act=w_100";
    auto first = get(svc, target);
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string etag = first.header("etag").value_or("");
    const std::string modified = first.header("last-modified").value_or("");
    ASSERT_EQ(etag.size(), 34U) << etag;
    ASSERT_FALSE(modified.empty());
    // The miss already answers with the validators the cache file's hits will have.
    auto hit = get(svc, target);
    EXPECT_EQ(hit.body, first.body);
    EXPECT_EQ(hit.header("etag"), etag);
    EXPECT_EQ(hit.header("last-modified"), modified);

    struct Case {
        std::vector<std::string> headers;
        long status;
    } const cases[] = {
        {{"If-None-Match: " + etag}, 304},
        {{"If-None-Match: W/" + etag}, 304},
        {{"If-None-Match: \"other\", " + etag}, 304},
        {{"If-None-Match: *"}, 304},
        {{"If-None-Match: \"other\""}, 200},
        // If-None-Match decides alone when both are sent.
        {{"If-None-Match: \"other\"", "If-Modified-Since: " + modified}, 200},
        {{"If-Modified-Since: " + modified}, 304},
        {{"If-Modified-Since: " + http_date(std::chrono::hours(1))}, 304},
        {{"If-Modified-Since: Mon, 01 Jan 2001 00:00:00 GMT"}, 200},
        {{"If-Modified-Since: yesterday"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.back());
        auto reply = get(svc, target, c.headers);
        ASSERT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header("etag"), etag);
        EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000");
        EXPECT_EQ(reply.body, c.status == 304 ? "" : first.body);
    }
    EXPECT_EQ(asked(target), 1);

    // A miss: the picture is made and cached, then the client's validator is checked.
    auto fresh_miss = get(svc, "/img/a.jpg?_act=w_120", {"If-None-Match: *"});
    EXPECT_EQ(fresh_miss.status, 304);
    auto dated_miss = get(svc, "/img/a.jpg?_act=w_140",
                          {"If-Modified-Since: " + http_date(std::chrono::minutes(1))});
    EXPECT_EQ(dated_miss.status, 304);
    EXPECT_TRUE(fs::exists(cache_file(svc, "/img/a.jpg?_act=w_120")));
    EXPECT_EQ(asked("/img/a.jpg?_act=w_140"), 1);

    // A file rewritten (the entry expired and was made again) is another version.
    fs::remove(cache_file(svc, target));
    auto remade = get(svc, target, {"If-None-Match: " + etag});
    EXPECT_EQ(remade.status, 200);
    EXPECT_NE(remade.header("etag"), etag);

    // Hits too large for the I/O thread are answered by the pool the same way.
    const std::string big = "/img/big.png?_act=w_990";
    auto big_first = get(svc, big);
    ASSERT_EQ(big_first.status, 200);
    ASSERT_GT(fs::file_size(cache_file(svc, big)), 256U * 1024U);
    auto big_hit = get(svc, big, {"If-None-Match: " + big_first.header("etag").value_or("")});
    EXPECT_EQ(big_hit.status, 304);
    EXPECT_EQ(asked(big), 1);
}

// Without the disk cache the tag digests the bytes: an unchanged picture is still a 304, though
// it is made again; the time of a file that does not exist is never claimed.
TEST_F(IntegrationProxyConditional, WithoutTheCacheTheBytesAreTheVersion) {
    ServiceInstance svc(options("proxy_cache_times = 0\nproxy_conditional = on\n"));
    const std::string target = "/img/a.jpg?_act=w_100";
    auto first = get(svc, target);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("etag"), "\"" + platform::md5::md5_hex(first.body) + "\"");
    EXPECT_FALSE(first.header("last-modified"));
    EXPECT_EQ(get(svc, target, {"If-None-Match: " + *first.header("etag")}).status, 304);
    EXPECT_EQ(get(svc, target, {"If-Modified-Since: " + http_date(std::chrono::hours(1))}).status,
              200);
    EXPECT_EQ(asked(target), 3);
}

} // namespace
