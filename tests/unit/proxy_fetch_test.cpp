/*
 * Checks the way from a URL to a picture: fetching from an upstream, naming the type, decoding,
 * scaling and caching. The fixture runs a small HTTP peer that answers from a table of replies and
 * counts the requests, so a test can tell a cached answer from a fetched one by the count. A test
 * fills the table, calls LoadFileAs with the current settings and the shared parts, then compares
 * bytes, log lines and cache files.
 */
#include "service/proxy/proxy_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "platform/http_server/compression.h"
#include "platform/md5/md5.h"
#include "service/cache/cache_store.h"
#include "service/image_work.h"
#include "service/settings.h"
#include "support/http_peer.h"
#include "support/log_lines.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/settings_keys.h"
#include "tool/util.h"

namespace {

namespace fs = std::filesystem;
using service::ProxyCodec;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;

TEST(ProxyFetchTest, PictureTypeFromPathElseContentType) {
    // The extension of the last path segment wins, with the query cut off, escapes decoded and its
    // case kept. Without one, what follows "image/" in the Content-Type is used. %5C decodes to a
    // backslash, which also separates segments, so a.png%5Cfile has no extension. A parameter such
    // as charset stays in the type, and no codec matches it.
    struct Case {
        const char* url;
        const char* content_type;
        const char* type;
        ProxyCodec codec;
    } const cases[] = {
        {"http://h/a.jpg?x=1.png", "image/png", "jpg", ProxyCodec::jpeg},
        {"http://h/A.JPG", "", "JPG", ProxyCodec::jpeg},
        {"http://h/a.b.Jpeg", "", "Jpeg", ProxyCodec::jpeg},
        {"http://h/a%2Epng", "", "png", ProxyCodec::png},
        {"http://h/dir.png/file", "image/jpeg", "jpeg", ProxyCodec::jpeg},
        {"http://h/a.png%5Cfile", "", "", ProxyCodec::none},
        {"http://h/noext", "image/png", "png", ProxyCodec::png},
        {"http://h/bare.", "image/png", "png", ProxyCodec::png},
        {"http://h/", "image/png", "png", ProxyCodec::png},
        {"http://h/noext", "image/png; charset=x", "png; charset=x", ProxyCodec::none},
        {"http://h/noext", "png", "", ProxyCodec::none},
        {"http://h/noext", "", "", ProxyCodec::none},
        {"http://h/v.mp4", "image/jpeg", "mp4", ProxyCodec::none},
        {"http://h/a.gif", "", "gif", ProxyCodec::gif},
        {"http://h/a.webp", "", "webp", ProxyCodec::webp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const std::string type = service::proxy_picture_type(c.url, c.content_type);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(service::proxy_codec(type), c.codec);
    }
}

// LoadFileAs against an upstream on 127.0.0.1, caching in <test binary dir>/tmp/_cache.
class LoadFileTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    // Clearing before as well as after matters because the directory lies beside the test binary
    // and outlives a run that was cut short.
    void SetUp() override { fs::remove_all(cache_root()); }
    void TearDown() override { fs::remove_all(cache_root()); }
    static fs::path cache_root() { return fs::path(tool::GetRootPath()) / "tmp/_cache"; }
    // Works out the cache layout independently of the store. There is no suffix, which matches the
    // ProxyFormat::own used in these tests.
    static fs::path cache_file(const std::string& url) {
        const std::string key = platform::md5::md5_hex(url);
        return cache_root() / key.substr(0, 2) / key.substr(2, 2) / key;
    }
    // The peer's handler reads this table without a lock, so fill it before the request goes out
    // and not while one is under way.
    void serve(const std::string& path, PeerReply reply) { replies_[path] = std::move(reply); }
    int fetches() const { return fetches_.load(); }

    // Has to come before parts_, whose initializer reads the byte limit from the published
    // settings.
    testsupport::PublishedSettings published_{
        testsupport::settings_with({{"proxy_cache_times", "7"}})};
    // As a service run makes them, on the test's cache.
    service::ProxyParts parts_{std::make_shared<service::CacheStore>(
                                   tool::GetRootPath(), service::settings()->proxy_cache_max_bytes),
                               service::make_image_gate(testsupport::settings_from("")),
                               testsupport::settings_from("").proxy_memory_bytes};
    // The table and the counter are declared before upstream_, whose handler uses both, so they
    // are still alive when the peer is destroyed.
    std::map<std::string, PeerReply> replies_;
    std::atomic<int> fetches_{0};
    HttpPeer upstream_{[this](const PeerRequest& request) {
        ++fetches_;
        // Replies are stored by path alone. With no query, find returns npos and substr keeps the
        // whole target.
        const auto path = request.target.substr(0, request.target.find('?'));
        const auto found = replies_.find(path);
        // An unknown path gets a 404 whose body the failure test expects to see as the error
        // message.
        return found == replies_.end() ? PeerReply{404, {}, "not found"} : found->second;
    }};
};

// A directory that does not exist sets the error code and counts as 0 files. An error met on the
// way ends the walk with the count so far.
int files_under(const fs::path& dir) {
    int files = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        files += it->is_regular_file() ? 1 : 0;
    }
    return files;
}

PeerReply picture_reply(std::string bytes, const std::string& type) {
    PeerReply reply;
    reply.headers.emplace_back("Content-Type", type);
    reply.body = std::move(bytes);
    return reply;
}

using testsupport::size_of;

TEST_F(LoadFileTest, GzipReplyDecodedScaledAndCached) {
    const std::string png = testsupport::save(testsupport::photo_like(1000, 600), ".png");
    auto reply = picture_reply(*platform::http::compress_body(png, "gzip"), "image/png");
    reply.headers.emplace_back("Content-Encoding", "gzip");
    serve("/p", reply);

    const std::string url = upstream_.url("/p");
    auto first =
        service::LoadFileAs(*service::settings(), parts_, url, 300, service::ProxyFormat::own);
    ASSERT_TRUE(first) << first.error().message;
    // The height follows the width: 600 * 300 / 1000 = 180.
    EXPECT_EQ(size_of(first->bytes), (platform::image::Size{300, 180}));
    // A PNG file starts with one byte that is not text, then the letters PNG, so this shows the
    // source format was kept.
    EXPECT_EQ(first->bytes.substr(1, 3), "PNG");
    EXPECT_TRUE(first->made);
    // What is stored is the scaled result, not the upstream's reply, so a hit needs no decoding.
    EXPECT_EQ(testsupport::read_file(cache_file(url)), first->bytes);
    EXPECT_EQ((fs::status(cache_file(url)).permissions() & fs::perms::others_write),
              fs::perms::none);

    // The same URL again is answered from the cache: the upstream's count stays at 1, and made is
    // still true for a picture scaled earlier.
    auto again =
        service::LoadFileAs(*service::settings(), parts_, url, 300, service::ProxyFormat::own);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, first->bytes);
    EXPECT_TRUE(again->made);
    EXPECT_EQ(fetches(), 1);

    // The path has no extension: the Content-Type named the picture's type. Another type, and
    // the same bytes pass through as fetched.
    serve("/q", picture_reply(png, "application/octet-stream"));
    auto untyped = service::LoadFileAs(*service::settings(), parts_, upstream_.url("/q"), 300,
                                       service::ProxyFormat::own);
    ASSERT_TRUE(untyped) << untyped.error().message;
    EXPECT_EQ(untyped->bytes, png);
    EXPECT_FALSE(untyped->made);
}

TEST_F(LoadFileTest, PassThroughIsFetchedEveryTimeAndNeverCached) {
    const std::string jpeg = testsupport::save(testsupport::photo_like(120, 80), ".jpg");
    serve("/a.jpg", picture_reply(jpeg, "image/jpeg"));
    serve("/a.gif", picture_reply("GIF89a not really", "image/gif"));
    // Nothing is scaled when the width is zero or negative, equals the picture's own 120, or is
    // larger, since pictures are not enlarged. The GIF passes at a small width too, and its body
    // is no real GIF, so decoding it would fail.
    struct Case {
        const char* path;
        std::int64_t width;
    } const cases[] = {
        {"/a.jpg", 0}, {"/a.jpg", -5}, {"/a.jpg", 120}, {"/a.jpg", 5000}, {"/a.gif", 10},
    };
    int expected_fetches = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.width));
        // The second round is the one that counts: an answer from a cache would leave the fetch
        // count one behind.
        for (int round = 0; round < 2; ++round) {
            const std::string url = upstream_.url(c.path);
            auto result = service::LoadFileAs(*service::settings(), parts_, url, c.width,
                                              service::ProxyFormat::own);
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->bytes, replies_[c.path].body);
            EXPECT_EQ(++expected_fetches, fetches());
            EXPECT_FALSE(fs::exists(cache_file(url)));
        }
    }
}

TEST_F(LoadFileTest, FailuresOfStatusDecodeAndLimits) {
    testsupport::LogLines log;
    const std::string png = testsupport::save(testsupport::photo_like(60, 40), ".png");
    // PNG bytes under a .jpg name: the type comes from the path, so they are decoded as JPEG and
    // fail, although the picture itself is sound.
    serve("/bad.jpg", picture_reply(png, "image/jpeg"));
    serve("/big.png", picture_reply(png, "image/png"));

    auto missing = service::LoadFileAs(*service::settings(), parts_, upstream_.url("/gone.jpg"),
                                       100, service::ProxyFormat::own);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not found");

    // Decoded whatever the width, so a wide one fails as well.
    for (std::int64_t width : {10, 5000}) {
        auto bad = service::LoadFileAs(*service::settings(), parts_, upstream_.url("/bad.jpg"),
                                       width, service::ProxyFormat::own);
        ASSERT_FALSE(bad);
        EXPECT_FALSE(bad.error().message.empty());
    }
    EXPECT_EQ(log.count("Decode file error[" + upstream_.url("/bad.jpg") + "]:"), 2U);

    // The picture has 60 * 40 = 2400 pixels, over the 2000 allowed here.
    published_.publish(
        testsupport::settings_with({{"proxy_cache_times", "7"}, {"max_source_pixels", "2000"}}));
    EXPECT_FALSE(service::LoadFileAs(*service::settings(), parts_, upstream_.url("/big.png"), 10,
                                     service::ProxyFormat::own));
    // The limit is one byte less than the file. These settings are built anew, so the pixel limit
    // from above is gone and the lifetime has to be given again.
    published_.publish(testsupport::settings_with(
        {{"proxy_cache_times", "7"}, {"max_source_bytes", std::to_string(png.size() - 1)}}));
    EXPECT_FALSE(service::LoadFileAs(*service::settings(), parts_, upstream_.url("/big.png"), 10,
                                     service::ProxyFormat::own));
    // Had the lifetime been left out, the cache would not have been in use and this count would
    // prove little.
    EXPECT_EQ(files_under(cache_root()), 0) << "nothing cached";
}

TEST_F(LoadFileTest, CacheWriteFailureIsLoggedAndTheReplyStands) {
    testsupport::LogLines log;
    serve("/w.jpg", picture_reply(testsupport::save(testsupport::photo_like(400, 200), ".jpg"),
                                  "image/jpeg"));
    const std::string url = upstream_.url("/w.jpg");
    // A file where the key's directory goes: the lookup gives the path, the write cannot make
    // its directory. (A directory where the file goes is replaced instead.)
    const fs::path file = cache_file(url);
    // This is the second-level directory of the key. Its parent is made for real, so the write
    // gets that far and fails at this step.
    const fs::path in_the_way = file.parent_path();
    fs::create_directories(in_the_way.parent_path());
    testsupport::write_file(in_the_way, "in the way");

    auto result =
        service::LoadFileAs(*service::settings(), parts_, url, 100, service::ProxyFormat::own);
    ASSERT_TRUE(result) << result.error().message;
    // 400 x 200 scaled to a width of 100 gives a height of 50.
    EXPECT_EQ(size_of(result->bytes), (platform::image::Size{100, 50}));
    EXPECT_EQ(log.count("Mkdir error:"), 1U);
    // Two lines tell of one failure: the first names the directory step, this one the cache file
    // that was not saved.
    EXPECT_EQ(log.count("Temp file save fail[" + file.string() + "]:"), 1U);
    // A plain file standing where a directory belongs is left alone, unlike a foreign entry at the
    // cache file's own name.
    EXPECT_EQ(testsupport::read_file(in_the_way), "in the way");
}

} // namespace
