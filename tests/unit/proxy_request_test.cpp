/*
 * Checks how a proxy request's text becomes a width, an upstream URL and a reply. The first tests
 * are tables of rows passed to one helper each, with the row's text traced so that a failure names
 * it. The last two build settings and a cache store and ask for whole replies: one with a domain
 * that the settings reader reports as an error, one with files put into the cache beforehand. That
 * last test works in tmp/_cache under the tool's root path, which it empties before and after, so
 * it must not share that directory with a test running at the same time.
 */
#include "controllers/proxy_request.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/core/sizes.h"
#include "platform/http_client/url_text.h"
#include "service/cache/cache_store.h"
#include "service/image_work.h"
#include "service/proxy/proxy_parts.h"
#include "service/settings.h"
#include "support/process.h"
#include "support/settings_keys.h"
#include "tool/util.h"

namespace {

// The number is the second field between underscores, or the whole text when there is no
// underscore: "x_200_y" gives 200, but "200_w" gives 0 because its second field is "w". Text that
// is no number, has a leading blank or overflows 64 bits gives 0. A negative number comes through
// as it is, so callers must expect values below zero.
TEST(ProxyRequestTest, WidthFromTheAction) {
    struct Case {
        const char* action;
        std::int64_t width;
    } const cases[] = {
        {"w_200", 200},
        {"x_200_y", 200},
        {"200", 200},
        {"200_w", 0},
        {"w_abc", 0},
        {"abc", 0},
        {"_", 0},
        {"", 0},
        {"w_-5", -5},
        {"w_+7", 7},
        {"w_ 7", 0},
        {"videopix", 0},
        {"w_99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(controllers::proxy_width(c.action), c.width);
    }
}

// The top-level type alone does not decide: image/svg+xml is refused although it is an image,
// since SVG can carry script, and audio/mpeg is refused although it is media.
TEST(ProxyRequestTest, OnlyPicturesAndVideosKeepTheirSniffedType) {
    struct Case {
        const char* type;
        bool passive;
    } const cases[] = {
        {"image/jpeg", true},
        {"image/png", true},
        {"video/mp4", true},
        {"image/svg+xml", false},
        {"text/html; charset=utf-8", false},
        {"text/plain; charset=utf-8", false},
        {"application/pdf", false},
        {"text/xml; charset=utf-8", false},
        {"audio/mpeg", false},
        {"application/octet-stream", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(controllers::passive_media_type(c.type), c.passive);
    }
}

// Slashes go from both ends of the whole target, query included, so "/img/a.jpg?x=/" loses the
// slash that belongs to its query value. A target of slashes alone becomes empty.
TEST(ProxyRequestTest, TrimSlashes) {
    struct Case {
        const char* text;
        const char* trimmed;
    } const cases[] = {
        {"/img/a.jpg?_act=w_200", "img/a.jpg?_act=w_200"},
        {"//img//", "img"},
        {"/", ""},
        {"/img/a.jpg?x=/", "img/a.jpg?x="},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(controllers::trim_slashes(c.text), c.trimmed);
    }
}

TEST(ProxyRequestTest, UpstreamUrlKeepsTheConfiguredHost) {
    struct Case {
        const char* domain;
        const char* trimmed;
        const char* url; // nullptr: refused
    } const cases[] = {
        {"http://127.0.0.1:8080/static/", "img/a.jpg?_act=w_200",
         "http://127.0.0.1:8080/static/img/a.jpg?_act=w_200"},
        {"http://up.example/", "img", "http://up.example/img"},
        {"http://up.example/", "img@evil.example/a.jpg",
         "http://up.example/img@evil.example/a.jpg"},
        {"HTTP://Up.Example:80/", "img/a", "HTTP://Up.Example:80/img/a"},
        // Without its final "/", the request text runs into the authority.
        {"http://up.example", "img.evil.example/a.jpg", nullptr},
        {"http://up.example", "img@evil.example/a.jpg", nullptr},
        {"http://127.0.0.1:8080", "img/a.jpg", nullptr},
        {"http://up.example?", "img@evil.example/", "http://up.example?img@evil.example/"},
        // No host configured: a relative text goes on (the client refuses it), a URL does not.
        {"", "img/a.jpg", "img/a.jpg"},
        {"", "http://evil.example/a.jpg", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " + " + c.trimmed);
        // A domain that does not parse, such as the empty one, is handed on as nullopt; the parse
        // error itself is dropped.
        const auto parsed = platform::http_client::parse_url(c.domain);
        auto url = controllers::upstream_url(
            c.domain, parsed ? std::optional(*parsed) : std::nullopt, c.trimmed);
        if (c.url == nullptr) {
            ASSERT_FALSE(url);
            EXPECT_NE(url.error().message.find("refused"), std::string::npos);
        } else {
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(*url, c.url);
        }
    }
}

// The start refuses such a domain; a request that meets one all the same fetches nothing.
TEST(ProxyRequestTest, ADomainEndingInsideItsHostRefusesEveryRequest) {
    // The reader returns settings along with its errors, which lets the test go on with a domain
    // that was reported.
    const auto read = testsupport::read_settings_with(
        {{"proxy_prefix", "img"}, {"proxy_domain", "http://127.0.0.1:9"}});
    ASSERT_EQ(read.errors.size(), 1U);
    const service::Settings& settings = *read.settings;
    service::ProxyParts parts(
        std::make_shared<service::CacheStore>(tool::GetRootPath(), settings.proxy_cache_max_bytes),
        service::make_image_gate(settings), 64 * platform::kMiB);
    // The three targets ask for a resized picture, for a path with "@" in it and for a video
    // still, so the refusal is seen on each of these routes.
    for (const std::string target : {"/img/land.jpg?_act=w_300", "/img@localhost:9/img/land.jpg",
                                     "/img/clip.mp4?_act=videopic"}) {
        SCOPED_TRACE(target);
        platform::http::Request request;
        request.method = "GET";
        request.target = target;
        const auto reply =
            controllers::proxy_reply(settings, parts, request, controllers::trim_slashes(target));
        // The reply must name the setting as well as the refusal, so that whoever runs the server
        // can tell which key to change.
        EXPECT_EQ(reply.status, 500);
        EXPECT_NE(reply.body.find("refused"), std::string::npos) << reply.body;
        EXPECT_NE(reply.body.find("proxy_domain"), std::string::npos) << reply.body;
    }
}

// Cache hits answered without the pool: the same reply as the handler's, or nothing.
TEST(ProxyRequestTest, CachedReplyOnlyForFreshSmallHits) {
    namespace fs = std::filesystem;
    const service::Settings settings =
        testsupport::settings_with({{"proxy_prefix", "img"},
                                    {"proxy_domain", "http://up.example/"},
                                    {"proxy_cache_times", "7"}});
    const fs::path cache = fs::path(tool::GetRootPath()) / "tmp/_cache";
    // Files left by an earlier run could answer a row that expects no reply.
    fs::remove_all(cache);
    service::CacheStore cache_store(tool::GetRootPath(), settings.proxy_cache_max_bytes);
    // Files a body under the name that the cache derives from the upstream URL and suffix, and
    // returns its full path so that the caller can change the file's times.
    auto store = [&cache_store](const std::string& url, const std::string& suffix,
                                const std::string& bytes) {
        const std::string relative = service::cache_file_relative(url, suffix);
        EXPECT_TRUE(cache_store.write(relative, bytes));
        return cache_store.path_of(relative);
    };
    // The key is the full upstream URL, that is the domain followed by the trimmed target.
    // "/img/a.jpg?_act=w_100" and "//img/a.jpg?_act=w_100/" therefore both find this file.
    store("http://up.example/img/a.jpg?_act=w_100", "", "picture bytes");
    // A video still is stored with the suffix ".jpg" after its key; pictures in their own format
    // have none.
    store("http://up.example/img/v.mp4?_act=videopic", ".jpg", "still bytes");
    const auto stale = store("http://up.example/img/old.jpg", "", "old bytes");
    // The two entries are the access and the modification time, both set to a moment in September
    // 2001, far too old for the configured cache time.
    const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), old, 0), 0);
    // 2000 bytes, twice the bound of 1000 that the calls below pass.
    store("http://up.example/img/big.jpg", "", std::string(2000, 'x'));

    // Target and action are set apart on purpose. The stored picture asked for with "videopic" is
    // looked up with ".jpg" and missed, and the stored still asked for with "w_100" is looked up
    // without it and missed too.
    struct Case {
        const char* target;
        const char* action;
        const char* body; // nullptr: no quick reply
    } const cases[] = {
        {"/img/a.jpg?_act=w_100", "w_100", "picture bytes"},
        {"//img/a.jpg?_act=w_100/", "w_100", "picture bytes"},
        {"/img/a.jpg?_act=w_100", "videopic", nullptr},
        {"/img/v.mp4?_act=videopic", "videopic", "still bytes"},
        {"/img/v.mp4?_act=videopic", "w_100", nullptr},
        {"/img/old.jpg", "", nullptr},
        {"/img/big.jpg", "", nullptr}, // larger than the quick bound
        {"/other/a.jpg?_act=w_100", "w_100", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.action);
        platform::http::Request request;
        request.method = "GET";
        request.target = c.target;
        request.form.add("_act", c.action);
        auto reply = controllers::proxy_cached_reply(settings, cache_store, request, 1000);
        // This has to stop the test on a mismatch: a reply in a row whose body is nullptr would
        // otherwise be compared with a null C string below.
        ASSERT_EQ(reply.has_value(), c.body != nullptr);
        if (reply) {
            EXPECT_EQ(reply->status, 200);
            EXPECT_EQ(reply->body, c.body);
            EXPECT_EQ(reply->headers.get("Access-Control-Allow-Origin"), "*");
            // Both ages are in seconds: 2592000 is 30 days for the preflight answer, 31536000 is
            // 365 days for the picture.
            EXPECT_EQ(reply->headers.get("Access-Control-Max-Age"), "2592000");
            EXPECT_EQ(reply->headers.get("Cache-Control"), "public, max-age=31536000");
            // The bytes here are text: never served as what they sniff as.
            EXPECT_EQ(reply->headers.get("Content-Type"), "application/octet-stream");
            EXPECT_EQ(reply->headers.get("X-Content-Type-Options"), "nosniff");
        }
    }

    // The file for this target is still in the cache, so the two checks below depend on the
    // settings they pass.
    platform::http::Request hit;
    hit.method = "GET";
    hit.target = "/img/a.jpg?_act=w_100";
    // Differs from the settings above only in the domain's missing final slash. The cache must not
    // answer what the upstream check would refuse.
    const auto refused = testsupport::read_settings_with({{"proxy_prefix", "img"},
                                                          {"proxy_domain", "http://up.example"},
                                                          {"proxy_cache_times", "7"}});
    EXPECT_FALSE(controllers::proxy_cached_reply(*refused.settings, cache_store, hit, 1000))
        << "a refused upstream is no hit";
    // A cache time of 0 turns cached replies off, even for a file written a moment ago.
    const auto uncached = testsupport::settings_with({{"proxy_prefix", "img"},
                                                      {"proxy_domain", "http://up.example/"},
                                                      {"proxy_cache_times", "0"}});
    EXPECT_FALSE(controllers::proxy_cached_reply(uncached, cache_store, hit, 1000));
    fs::remove_all(cache);
}

} // namespace
