// The image proxy end to end: the real binary in front of an upstream on 127.0.0.1 that counts
// what it is asked, pictures made with libvips, video stills by the real ffmpeg, and the cache
// and its start-up clean-up on disk.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/sizes.h"
#include "platform/core/unique_fd.h"
#include "platform/md5/md5.h"
#include "support/clips.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using platform::image::Size;
using testing::HasSubstr;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServiceInstance;

std::string jpeg_of(int width, int height, std::int64_t orientation = 0) {
    testsupport::start_images();
    auto jpeg = testsupport::save(testsupport::photo_like(width, height), ".jpg");
    if (orientation != 0) {
        jpeg = testsupport::with_app1(jpeg,
                                      testsupport::exif_block(EXIF_FORMAT_SHORT, 1, orientation));
    }
    return jpeg;
}

using testsupport::size_of;

PeerReply reply_of(std::string body, const std::string& type) {
    PeerReply reply;
    if (!type.empty()) {
        reply.headers.emplace_back("Content-Type", type);
    }
    reply.body = std::move(body);
    return reply;
}

// Files in the service's proxy cache.
int cache_files(const ServiceInstance& svc) {
    const fs::path dir = svc.root() / "tmp/_cache";
    if (!fs::exists(dir)) {
        return 0;
    }
    return static_cast<int>(
        std::count_if(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator(),
                      [](const auto& entry) { return entry.is_regular_file(); }));
}

class IntegrationProxy : public testing::Test {
protected:
    static void SetUpTestSuite() {
        files_ = new std::map<std::string, PeerReply>{
            {"/img/land.jpg", reply_of(jpeg_of(1000, 600), "image/jpeg")},
            {"/img/turned.jpg", reply_of(jpeg_of(1000, 600, 6), "image/jpeg")},
            {"/img/CAPS.JPG", reply_of(jpeg_of(1000, 600), "")},
            {"/img/noext",
             reply_of(testsupport::save(testsupport::photo_like(1000, 600), ".png"), "image/png")},
            {"/imgx/b.png",
             reply_of(testsupport::save(testsupport::photo_like(400, 200), ".png"), "image/png")},
            {"/img/clip.mp4", reply_of(testsupport::mp4_clip(), "video/mp4")},
            {"/img/page.html",
             reply_of("<!DOCTYPE html><html><script>alert(document.cookie)</script></html>",
                      "text/html")},
            {"/img/logo.svg",
             reply_of("<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>",
                      "image/svg+xml")},
            {"/img/broken.jpg",
             PeerReply{404, {{"Content-Type", "text/html"}}, "<html><script>x()</script></html>"}},
        };
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    // The service with the proxy on the upstream (caching 7 days) and `extra` lines after.
    ServiceInstance::Options options(const std::string& extra = "") const {
        return ServiceInstance::Options{
            .config = "log_level = 6\nproxy_prefix = img\nproxy_domain = " + upstream_.url("/") +
                      "\nproxy_cache_times = 7\n" + extra,
            .env = {{"TMPDIR", temp_.path().string()}}};
    }
    // Requests the upstream saw for `target` (path and query as sent).
    int asked(const std::string& target) const {
        int count = 0;
        for (const auto& request : upstream_.requests()) {
            count += request.target == target ? 1 : 0;
        }
        return count;
    }
    static const std::string& original(const std::string& path) { return files_->at(path).body; }

    static std::map<std::string, PeerReply>* files_;
    testsupport::TempDir temp_{"gbproxytmp"};
    HttpPeer upstream_{[](const PeerRequest& request) {
        const auto found = files_->find(request.target.substr(0, request.target.find('?')));
        return found == files_->end() ? PeerReply{404, {}, "not found"} : found->second;
    }};
};
std::map<std::string, PeerReply>* IntegrationProxy::files_ = nullptr;

TEST_F(IntegrationProxy, PicturesScaledTurnedPassedThroughAndCached) {
    ServiceInstance svc(options());
    struct Case {
        const char* target;
        Size size; // {0, 0}: the upstream bytes unchanged
    } const cases[] = {
        {"/img/land.jpg?_act=w_300", {300, 180}}, {"/img/turned.jpg?_act=w_300", {180, 300}},
        {"/img/CAPS.JPG?_act=w_300", {300, 180}}, {"/img/noext?_act=300", {300, 180}},
        {"/img/land.jpg?_act=w_0", {}},           {"/img/land.jpg", {}},
        {"/img/land.jpg?_act=w_1000", {}},        {"/img/turned.jpg?_act=w_5000", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = testsupport::http_get(svc.url(c.target));
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        EXPECT_EQ(reply.header("access-control-allow-origin"), "*");
        EXPECT_EQ(reply.header("access-control-max-age"), "2592000");
        EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000");
        EXPECT_EQ(reply.header("content-length"), std::to_string(reply.body.size()));
        const std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
        if (c.size == Size{}) {
            EXPECT_EQ(reply.body, original(path));
        } else {
            EXPECT_EQ(size_of(reply.body), c.size);
        }
        EXPECT_EQ(reply.header("content-type"),
                  path.ends_with("noext") ? "image/png" : "image/jpeg");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(reply.header("content-security-policy"));
    }

    // Scaled results come from the cache; pass-through bytes are fetched every time.
    for (const char* target : {"/img/land.jpg?_act=w_300", "/img/land.jpg?_act=w_0"}) {
        EXPECT_EQ(testsupport::http_get(svc.url(target)).status, 200);
    }
    EXPECT_EQ(asked("/img/land.jpg?_act=w_300"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_0"), 2);
    const std::string key = platform::md5::md5_hex(upstream_.url("/img/land.jpg?_act=w_300"));
    EXPECT_TRUE(fs::exists(svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / key));
    // The log is written by its own thread, a moment after the reply.
    const std::string hit_line =
        "hit cache file:" +
        (svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2)).string() + "\n";
    EXPECT_TRUE(
        testsupport::eventually([&] { return svc.log_text().find(hit_line) != std::string::npos; },
                                std::chrono::seconds(5)))
        << svc.log_text();

    auto missing = testsupport::http_get(svc.url("/img/missing.jpg?_act=w_300"));
    EXPECT_EQ(missing.status, 500);
    EXPECT_EQ(missing.body, "not found");
    EXPECT_EQ(missing.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(missing.header("cache-control"));
}

// The cache key is the upstream URL: a width that only a form body asks for is answered, but
// neither from nor into the cache, so a POST cannot plant a picture for later GETs.
TEST_F(IntegrationProxy, ActionFromTheBodyBeforeTheQueryAndNeverThroughTheCache) {
    ServiceInstance svc(options());
    auto post = [&](const std::string& target, const std::string& body,
                    const std::string& type = "application/x-www-form-urlencoded") {
        return testsupport::http({"POST", svc.url(target), body, {"Content-Type: " + type}, 20000});
    };
    auto cache_file = [&](const std::string& target) {
        const std::string key = platform::md5::md5_hex(upstream_.url(target));
        return svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / key;
    };
    auto body_first = post("/img/land.jpg?_act=w_300", "_act=w_1");
    ASSERT_EQ(body_first.status, 200) << body_first.body;
    EXPECT_EQ(size_of(body_first.body), (Size{1, 1}));
    EXPECT_FALSE(fs::exists(cache_file("/img/land.jpg?_act=w_300")));
    auto later = testsupport::http_get(svc.url("/img/land.jpg?_act=w_300"));
    EXPECT_EQ(size_of(later.body), (Size{300, 180}));
    ASSERT_TRUE(fs::exists(cache_file("/img/land.jpg?_act=w_300")));
    // Nor is a body's width answered with the URL's cached picture.
    auto over_a_hit = post("/img/land.jpg?_act=w_300", "_act=w_100");
    EXPECT_EQ(size_of(over_a_hit.body), (Size{100, 60}));
    EXPECT_EQ(size_of(testsupport::read_file(cache_file("/img/land.jpg?_act=w_300"))),
              (Size{300, 180}));
    EXPECT_EQ(asked("/img/land.jpg?_act=w_300"), 3);

    // A multipart value comes after the query's: the URL's own action, cached as usual.
    const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"_act\"\r\n\r\n"
                                  "w_50\r\n--b--\r\n";
    auto query_first = post("/img/noext?_act=w_80", multipart, "multipart/form-data; boundary=b");
    ASSERT_EQ(query_first.status, 200) << query_first.body;
    EXPECT_EQ(size_of(query_first.body), (Size{80, 48}));
    EXPECT_TRUE(fs::exists(cache_file("/img/noext?_act=w_80")));

    // Two posts for one URL that differ only in the body's width each get their own picture.
    auto first = post("/img/turned.jpg", "_act=w_120");
    auto second = post("/img/turned.jpg", "_act=w_240");
    EXPECT_EQ(size_of(first.body), (Size{72, 120}));
    EXPECT_EQ(size_of(second.body), (Size{144, 240}));
    EXPECT_EQ(asked("/img/turned.jpg"), 2);
    EXPECT_FALSE(fs::exists(cache_file("/img/turned.jpg")));
}

TEST_F(IntegrationProxy, PrefixIsPlainTextAndOtherPathsGetTheIndexPage) {
    ServiceInstance svc(options("proxy_action_field_name = size"));
    auto plain = testsupport::http_get(svc.url("/imgx/b.png?_act=w_50&size=w_100"));
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(size_of(plain.body), (Size{100, 50}));
    EXPECT_EQ(asked("/imgx/b.png?_act=w_50&size=w_100"), 1);

    auto bare = testsupport::http_get(svc.url("/img/"));
    EXPECT_EQ(bare.status, 500);
    EXPECT_EQ(asked("/img"), 1);

    auto page = testsupport::http_get(svc.url("/other/page"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(page.body, HasSubstr("/other/page"));
}

TEST_F(IntegrationProxy, EmptyPrefixShowsTheIndexPage) {
    ServiceInstance svc(options("proxy_prefix ="));
    auto reply = testsupport::http_get(svc.url("/img/land.jpg?_act=w_300"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(upstream_.requests().empty());
}

TEST_F(IntegrationProxy, VideoStillCapturedThenServedFromTheCache) {
    ServiceInstance svc(options());
    const std::string target = "/img/clip.mp4?_act=videopic";
    auto first = testsupport::http({"GET", svc.url(target), {}, {}, 60000});
    ASSERT_EQ(first.status, 200) << first.body << svc.log_text();
    EXPECT_EQ(first.body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(first.header("content-type"), "image/jpeg");
    const int captured = asked("/img/clip.mp4?_act=videopic");
    EXPECT_GE(captured, 1);

    const std::string key = platform::md5::md5_hex(upstream_.url("/img/clip.mp4?_act=videopic"));
    const fs::path still =
        svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / (key + ".jpg");
    ASSERT_TRUE(fs::exists(still));
    const std::string cached = testsupport::read_file(still);
    EXPECT_EQ(size_of(cached), size_of(first.body));
    EXPECT_NE(cached, first.body) << "the cache holds the re-encoding at quality 95";

    auto second = testsupport::http_get(svc.url(target));
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, cached);
    EXPECT_EQ(asked("/img/clip.mp4?_act=videopic"), captured) << "no second capture";

    auto nothing =
        testsupport::http({"GET", svc.url("/img/gone.mp4?_act=videopic"), {}, {}, 60000});
    EXPECT_EQ(nothing.status, 500);
    EXPECT_FALSE(nothing.body.empty());
    EXPECT_TRUE(testsupport::eventually(
        [&] { return svc.log_text().find("获取视频缩略图失败：") != std::string::npos; },
        std::chrono::seconds(10)));
}

TEST_F(IntegrationProxy, ForeignHostIsRefusedWithoutFetching) {
    // Without its final "/", the domain lets the request text run into the host part: every
    // proxy request would be refused, so the start is (the guard per request stays, see the
    // unit tests of the proxy request).
    const std::string domain = upstream_.url("");
    ServiceInstance svc(ServiceInstance::Options{
        .config = "proxy_prefix = img\nproxy_cache_times = 7\nproxy_domain = " + domain,
        .env = {{"TMPDIR", temp_.path().string()}},
        .wait_until_listening = false});
    auto status = svc.process().wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(svc.stderr_text(),
                HasSubstr("proxy_domain = " + domain + R"(: must end with "/")"));
    EXPECT_EQ(upstream_.accepted(), 0);
}

TEST_F(IntegrationProxy, RedirectOutOfTheUpstreamIsNotFollowed) {
    // Stands for the admin listener: a redirect must not make the proxy fetch from it.
    HttpPeer admin([](const PeerRequest&) { return PeerReply{200, {}, "glimmerbox_secret 1\n"}; });
    HttpPeer upstream([&](const PeerRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        PeerReply reply{302, {}, ""};
        if (path == "/img/inside.jpg") {
            reply.headers.emplace_back("Location", "/img/land.jpg");
        } else if (path == "/img/land.jpg") {
            return files_->at(path);
        } else {
            reply.headers.emplace_back("Location", admin.url("/metrics"));
        }
        return reply;
    });
    ServiceInstance svc(ServiceInstance::Options{
        .config = "proxy_prefix = img\nproxy_cache_times = 7\nproxy_domain = " + upstream.url("/"),
        .env = {{"TMPDIR", temp_.path().string()}}});
    for (const char* target : {"/img/away.jpg", "/img/away.jpg?_act=w_100"}) {
        SCOPED_TRACE(target);
        auto reply = testsupport::http_get(svc.url(target));
        EXPECT_EQ(reply.status, 500);
        EXPECT_THAT(reply.body, HasSubstr("refused"));
        EXPECT_THAT(reply.body, testing::Not(HasSubstr("secret")));
    }
    EXPECT_EQ(admin.accepted(), 0);
    EXPECT_EQ(cache_files(svc), 0);

    // A redirect within the upstream is still followed.
    auto inside = testsupport::http_get(svc.url("/img/inside.jpg?_act=w_300"));
    ASSERT_EQ(inside.status, 200) << inside.body;
    EXPECT_EQ(size_of(inside.body), (Size{300, 180}));
}

TEST_F(IntegrationProxy, VideoStillReadsNothingBeyondTheUpstream) {
    // Another local port with a real video: any still made of it means ffmpeg reached it.
    HttpPeer secret([](const PeerRequest&) { return files_->at("/img/clip.mp4"); });
    const std::string elsewhere = secret.url("/internal-secret");
    const std::map<std::string, std::string> lists = {
        {"/img/hls_port.m3u8",
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + elsewhere + ".ts\n#EXT-X-ENDLIST\n"},
        {"/img/hls_file.m3u8",
         "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile:///etc/passwd\n#EXTINF:2,\n" +
             elsewhere + ".ts\n#EXT-X-ENDLIST\n"},
        {"/img/list.ffconcat",
         "ffconcat version 1.0\nfile 'file:///etc/passwd'\nfile '" + elsewhere + ".mp4'\n"},
        {"/img/list.txt", "file '" + elsewhere + ".mp4'\n"},
    };
    HttpPeer upstream([&](const PeerRequest& request) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        if (const auto list = lists.find(path); list != lists.end()) {
            return reply_of(list->second, "application/vnd.apple.mpegurl");
        }
        PeerReply reply{302, {}, ""};
        reply.headers.emplace_back("Location", elsewhere + ".mp4");
        return reply;
    });
    ServiceInstance svc(ServiceInstance::Options{
        .config = "proxy_prefix = img\nproxy_cache_times = 7\nproxy_domain = " + upstream.url("/"),
        .env = {{"TMPDIR", temp_.path().string()}}});
    for (const char* path : {"/img/hls_port.m3u8", "/img/hls_file.m3u8", "/img/list.ffconcat",
                             "/img/list.txt", "/img/redir.mp4"}) {
        SCOPED_TRACE(path);
        auto reply = testsupport::http(
            {"GET", svc.url(std::string(path) + "?_act=videopic"), {}, {}, 60000});
        EXPECT_EQ(reply.status, 500);
        EXPECT_THAT(reply.body, testing::Not(HasSubstr("root:")));
        EXPECT_NE(reply.body.substr(0, 2), "\xFF\xD8");
    }
    EXPECT_EQ(secret.accepted(), 0);
    EXPECT_EQ(cache_files(svc), 0);
}

TEST_F(IntegrationProxy, DrippingUpstreamIsCutAtTheFetchTimeLimit) {
    // Five bytes a second never trips the stall abort (under 1 byte/s for 60 s).
    HttpPeer upstream([](const PeerRequest&) {
        PeerReply reply{200, {{"Content-Type", "image/jpeg"}}, std::string(100000, 'd')};
        reply.drip = std::chrono::milliseconds(200);
        return reply;
    });
    ServiceInstance svc(ServiceInstance::Options{
        .config = "proxy_prefix = img\nproxy_domain = " + upstream.url("/") +
                  "\nproxy_fetch_timeout = 1\n",
        .env = {{"TMPDIR", temp_.path().string()}}});
    for (const char* target : {"/img/drip.jpg", "/img/drip.jpg?_act=w_100"}) {
        SCOPED_TRACE(target);
        auto reply = testsupport::http({"GET", svc.url(target), {}, {}, 60000});
        EXPECT_EQ(reply.status, 500);
        EXPECT_THAT(reply.body, HasSubstr("timed out")) << reply.body;
    }
}

TEST_F(IntegrationProxy, StalledUpstreamTakesAtMostSixteenFetches) {
    // Every fetch stalls after the head until the fetch time limit ends it.
    HttpPeer upstream([](const PeerRequest&) {
        PeerReply reply{200, {{"Content-Length", "100"}}, ""};
        reply.stall = true;
        return reply;
    });
    ServiceInstance svc(ServiceInstance::Options{
        .config = "proxy_prefix = img\nproxy_domain = " + upstream.url("/") +
                  "\nproxy_fetch_timeout = 5\n",
        .env = {{"TMPDIR", temp_.path().string()}}});
    std::vector<std::thread> stalled;
    std::vector<int> statuses(16, 0);
    for (int i = 0; i < 16; ++i) {
        stalled.emplace_back([&, i] {
            statuses[static_cast<std::size_t>(i)] =
                testsupport::http(
                    {"GET", svc.url("/img/s" + std::to_string(i) + ".jpg"), {}, {}, 60000})
                    .status;
        });
    }
    ASSERT_TRUE(testsupport::eventually([&] { return upstream.requests().size() == 16; },
                                        std::chrono::seconds(20)));
    auto refused = testsupport::http_get(svc.url("/img/one-more.jpg"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(upstream.requests().size(), 16u);
    // Other requests are still answered meanwhile.
    EXPECT_EQ(testsupport::http_get(svc.url("/")).status, 200);
    for (auto& t : stalled) {
        t.join();
    }
    EXPECT_EQ(statuses, std::vector<int>(16, 500));
}

TEST_F(IntegrationProxy, StartUpCleanUpRemovesExpiredFilesAndWritesTheMarker) {
    auto opts = options();
    opts.start = false;
    ServiceInstance svc(opts);
    const fs::path dir = svc.root() / "tmp/_cache/ab/cd";
    fs::create_directories(dir);
    const auto now = std::time(nullptr);
    struct File {
        const char* name;
        std::time_t age;
    } const files[] = {{"old", 8 * 86400}, {"edge", 7 * 86400 - 60}, {"young", 86400}};
    for (const auto& f : files) {
        testsupport::write_file(dir / f.name, f.name);
        const timespec times[2] = {{now - f.age, 0}, {now - f.age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / f.name).c_str(), times, 0), 0);
    }
    svc.start();
    const fs::path marker = temp_.path() / "glimmerbox" /
                            (platform::md5::md5_hex(svc.root().string() + "/") + "_dayclear");
    ASSERT_TRUE(
        testsupport::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(20)))
        << svc.log_text();
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_TRUE(fs::exists(dir / "edge"));
    EXPECT_TRUE(fs::exists(dir / "young"));
    char today[16];
    const std::tm local = *std::localtime(&now);
    std::strftime(today, sizeof today, "%Y-%m-%d", &local);
    EXPECT_EQ(testsupport::read_file(marker), std::string(today) + "\r\n");
    EXPECT_EQ(svc.interrupt(), 0); // the log is complete once the service has stopped
    EXPECT_THAT(svc.log_text(), HasSubstr("Clear temp file end,rm files:1\n"));
}

// Bytes from the upstream never run as a page on our origin, whatever they or their error say.
TEST_F(IntegrationProxy, ActiveContentGoesOutAsOpaqueBytesAndErrorsAsText) {
    ServiceInstance svc(options());
    for (const char* target : {"/img/page.html", "/img/logo.svg", "/img/page.html?_act=w_100"}) {
        SCOPED_TRACE(target);
        auto reply = testsupport::http_get(svc.url(target));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body,
                  original(std::string(target).substr(0, std::string(target).find('?'))));
        EXPECT_EQ(reply.header("content-type"), "application/octet-stream");
        EXPECT_EQ(reply.header("content-security-policy"), "sandbox");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
    const std::string error_targets[] = {"/img/broken.jpg?_act=w_100", "/img/broken.jpg",
                                         "/img/broken.jpg?_act=videopic", "/img/missing.jpg"};
    for (const auto& target : error_targets) {
        SCOPED_TRACE(target);
        auto reply = testsupport::http({"GET", svc.url(target), {}, {}, 60000});
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
        EXPECT_FALSE(reply.header("cache-control"));
    }
}

// The cache reads only regular files: a link planted at a cache file's name (to a file outside
// the cache), a directory or a FIFO is a miss and is replaced by the fresh result. Requests that
// fail leave no directory behind.
TEST_F(IntegrationProxy, ForeignCacheEntriesAreReplacedAndFailuresMakeNoDirectories) {
    ServiceInstance svc(options());
    const fs::path secret = svc.root() / "secret.txt";
    testsupport::write_file(secret, "AWS_SECRET_ACCESS_KEY=not-for-clients");
    struct Case {
        const char* target;
        std::function<void(const fs::path&)> plant;
    } const cases[] = {
        {"/img/land.jpg?_act=w_300", [&](const fs::path& p) { fs::create_symlink(secret, p); }},
        {"/img/land.jpg?_act=w_301", [](const fs::path& p) { fs::create_directories(p / "x"); }},
        {"/img/land.jpg?_act=w_302",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::string key = platform::md5::md5_hex(upstream_.url(c.target));
        const fs::path file = svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / key;
        fs::create_directories(file.parent_path());
        c.plant(file);
        for (int round = 0; round < 2; ++round) {
            auto reply = testsupport::http({"GET", svc.url(c.target), {}, {}, 20000});
            ASSERT_EQ(reply.status, 200) << reply.body;
            EXPECT_EQ(size_of(reply.body).width, std::stoi(std::string(c.target).substr(
                                                     std::string(c.target).find("w_") + 2)));
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(asked(c.target), 1) << "the second request is a hit of the replacement";
    }
    EXPECT_EQ(testsupport::read_file(secret), "AWS_SECRET_ACCESS_KEY=not-for-clients");

    fs::remove_all(svc.root() / "tmp/_cache");
    for (int i = 0; i < 20; ++i) {
        const std::string target = "/img/missing-" + std::to_string(i) + ".jpg?_act=w_100";
        EXPECT_EQ(testsupport::http_get(svc.url(target)).status, 500);
    }
    EXPECT_FALSE(fs::exists(svc.root() / "tmp/_cache"));
}

// A directory of the cache replaced by a link to another folder holding a fresh file under the
// cache file's name: the link is not followed, neither for the answer nor for the write.
TEST_F(IntegrationProxy, LinkedCacheDirectoryIsNeitherServedFromNorWrittenThrough) {
    ServiceInstance svc(options());
    const std::string target = "/img/land.jpg?_act=w_300";
    const std::string key = platform::md5::md5_hex(upstream_.url(target));
    const fs::path elsewhere = svc.root() / "elsewhere";
    const fs::path planted = elsewhere / key.substr(2, 2) / key;
    testsupport::write_file(planted, "planted, not the picture");
    fs::create_directories(svc.root() / "tmp/_cache");
    fs::create_symlink(elsewhere, svc.root() / "tmp/_cache" / key.substr(0, 2));

    for (int round = 0; round < 2; ++round) {
        auto reply = testsupport::http({"GET", svc.url(target), {}, {}, 20000});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(size_of(reply.body), (Size{300, 180}));
    }
    EXPECT_EQ(asked(target), 1) << "the second request is a hit of the file written";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(svc.root() / "tmp/_cache" / key.substr(0, 2))));
    EXPECT_EQ(testsupport::read_file(planted), "planted, not the picture");
    EXPECT_EQ(
        std::distance(fs::directory_iterator(planted.parent_path()), fs::directory_iterator()), 1);
}

// Sends a GET of `target` and reads its reply up to the end of the head, leaving the body
// unread; the head, or what came before the connection ended.
std::string head_only(unsigned short port, const std::string& target, platform::UniqueFd& fd) {
    fd = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd.get(), &c, 1, 0) == 1) {
        head += c;
    }
    return head;
}

// Reads what is left on `fd` until the peer closes or `bytes` have come.
std::size_t drain(int fd, std::size_t bytes) {
    std::vector<char> buffer(1 << 16);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return got;
}

// Bodies passed through (a TIFF: no picture the proxy makes) are charged to proxy_memory_mb from
// their fetch until their reply is written: one that does not fit is refused with 503 and
// Retry-After instead of taking the memory, whatever the number of requests at once.
TEST_F(IntegrationProxy, PassedThroughBodiesAreHeldWithinTheProxyMemory) {
    // Larger than what the loopback's socket buffers take in, and one fits the budget, two not.
    constexpr std::size_t kBody = 24 * platform::kMiB;
    const std::string tiff = "II*" + std::string(1, '\0') + std::string(kBody - 4, 't');
    HttpPeer big([&](const PeerRequest&) { return reply_of(tiff, "image/tiff"); });
    auto opts = options();
    opts.config = "proxy_prefix = img\nproxy_cache_times = 7\nproxy_memory_mb = 40\n"
                  "proxy_domain = " +
                  big.url("/") + "\n";
    ServiceInstance svc(opts);

    // Sixteen at once: each gets the whole body or a 503, never a part of one.
    constexpr int kRequests = 16;
    struct Seen {
        long status = 0;
        std::size_t bytes = 0;
        std::optional<std::string> retry_after;
    };
    std::vector<Seen> seen(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
            const auto reply = testsupport::http(
                {"GET", svc.url("/img/" + std::to_string(i) + ".tif"), {}, {}, 60000});
            seen[i] = {reply.status, reply.body.size(), reply.header("retry-after")};
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    int whole = 0;
    for (const auto& reply : seen) {
        if (reply.status == 200) {
            EXPECT_EQ(reply.bytes, kBody);
            ++whole;
        } else {
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.retry_after, "1");
        }
    }
    EXPECT_GE(whole, 1);

    // A reply whose client does not read holds its share; the next one does not fit beside it.
    platform::UniqueFd slow;
    EXPECT_THAT(head_only(svc.port(), "/img/held.tif", slow), testing::StartsWith("HTTP/1.1 200"));
    for (const char* target : {"/img/held.tif", "/img/other.tif"}) {
        auto refused = testsupport::http_get(svc.url(target));
        EXPECT_EQ(refused.status, 503) << target;
        EXPECT_EQ(refused.header("retry-after"), "1");
        EXPECT_THAT(refused.body, HasSubstr("try again later"));
    }
    EXPECT_EQ(drain(slow.get(), kBody), kBody);
    // Written: the share is given back, and the next one fits.
    EXPECT_TRUE(testsupport::eventually(
        [&] { return testsupport::http_get(svc.url("/img/other.tif")).status == 200; },
        std::chrono::seconds(10)));
}

// Bytes of the regular files under a directory.
std::uintmax_t bytes_under(const fs::path& dir) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file()) {
            total += it->file_size();
        }
    }
    return total;
}

// Past proxy_cache_max_size the least recently used files go, with one line; a picture asked for
// again and again stays.
TEST_F(IntegrationProxy, CacheStaysUnderItsBoundLeastRecentlyUsedFirst) {
    ServiceInstance svc(options("proxy_cache_max_size = 1\n"));
    const fs::path cache = svc.root() / "tmp/_cache";
    const std::string favourite = "/img/noext?_act=w_100";
    ASSERT_EQ(testsupport::http_get(svc.url(favourite)).status, 200);
    // PNGs of a noisy picture: a few hundred kilobytes each.
    for (int width = 300; width <= 500; width += 20) {
        const auto reply =
            testsupport::http_get(svc.url("/img/noext?_act=w_" + std::to_string(width)));
        ASSERT_EQ(reply.status, 200) << reply.body;
        ASSERT_EQ(testsupport::http_get(svc.url(favourite)).status, 200);
        EXPECT_LE(bytes_under(cache), platform::kMiB) << width;
    }
    EXPECT_EQ(asked(favourite), 1) << "kept: a hit marks it used";
    EXPECT_EQ(svc.interrupt(), 0);
    EXPECT_THAT(svc.log_text(), HasSubstr("Cache over proxy_cache_max_size (1 MiB): removed "));
}

// Identical misses at once fetch and decode once; every request gets the picture.
TEST_F(IntegrationProxy, ConcurrentIdenticalMissesFetchOnce) {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    HttpPeer gated([&](const PeerRequest&) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return open; });
        return files_->at("/img/land.jpg");
    });
    auto opts = options();
    opts.config =
        "proxy_prefix = img\nproxy_cache_times = 7\nproxy_domain = " + gated.url("/") + "\n";
    ServiceInstance svc(opts);
    constexpr int kRequests = 8;
    std::vector<testsupport::HttpReply> replies(kRequests);
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
        clients.emplace_back([&, i] {
            replies[i] =
                testsupport::http({"GET", svc.url("/img/land.jpg?_act=w_300"), {}, {}, 60000});
        });
    }
    // Without the merging, more than one request would reach the upstream while it holds
    // the first: give them a moment to show, then let the upstream answer.
    EXPECT_TRUE(testsupport::eventually([&] { return !gated.requests().empty(); },
                                        std::chrono::seconds(20)));
    testsupport::eventually([&] { return gated.requests().size() >= 2; }, std::chrono::seconds(2));
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
    for (auto& client : clients) {
        client.join();
    }
    for (const auto& reply : replies) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, replies.front().body);
    }
    EXPECT_EQ(size_of(replies.front().body), (Size{300, 180}));
    EXPECT_EQ(gated.accepted(), 1);
    EXPECT_EQ(gated.requests().size(), 1U);
}

} // namespace
