// The image proxy's variants end to end: formats chosen by Accept and widths raised to an
// allowed list, through the real binary in front of an upstream on 127.0.0.1, each reply decoded
// and its cache file looked at on disk.

#include <algorithm>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/md5/md5.h"
#include "support/clips.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServiceInstance;

using testsupport::Decoded;
using testsupport::decoded;

// Builds a 200 reply that sets Content-Type and no Cache-Control or Vary, so the values the tests
// expect for those two are not copied from the upstream's list.
PeerReply picture_reply(std::string body, const std::string& type) {
    return PeerReply{200, {{"Content-Type", type}}, std::move(body)};
}

// The pictures are encoded once for the suite, while the upstream and the temp directory are
// members: gtest builds a new fixture for each test, so the counts of asked() start at zero every
// time.
class IntegrationProxyVariants : public testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::start_images();
        // The 5:3 shape gives whole numbers for the sizes tested: 300 wide is 180 high. A width of
        // 1000 is the picture's own, which leaves nothing to resize.
        const vips::VImage photo = testsupport::photo_like(1000, 600);
        // Half of it see-through: alpha must survive the other formats.
        const vips::VImage alpha = photo.bandjoin(
            (vips::VImage::black(1000, 600) + 255).insert(vips::VImage::black(500, 600), 0, 0));
        // Adding 255 turned the alpha band into floating point, and the joined picture with it;
        // the cast brings clear.png back to 8 bits before it is saved.
        files_ = new std::map<std::string, PeerReply>{
            {"/img/land.jpg", picture_reply(testsupport::save(photo, ".jpg"), "image/jpeg")},
            {"/img/turned.jpg",
             picture_reply(testsupport::with_app1(testsupport::save(photo, ".jpg"),
                                                  testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6)),
                           "image/jpeg")},
            {"/img/clear.png",
             picture_reply(testsupport::save(alpha.cast(VIPS_FORMAT_UCHAR), ".png"), "image/png")},
            {"/img/clip.mp4", picture_reply(testsupport::mp4_clip(), "video/mp4")},
        };
    }
    // Runs after the last test, when no fixture and so no upstream handler is left that could read
    // the map.
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    ServiceInstance::Options options(const std::string& extra) const {
        return testsupport::proxy_instance(upstream_.url("/"), temp_.path(), extra);
    }
    // Compares the whole target, query and field order included. An answer from the service's
    // cache adds nothing here, so the count tells fetches from hits.
    int asked(const std::string& target) const {
        // Held under one name so that begin() and end() belong to the same container even if
        // requests() returns a copy.
        const auto& requests = upstream_.requests();
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const auto& r) { return r.target == target; }));
    }
    // The cache file of an upstream target with `suffix` behind its key.
    fs::path cache_file(const ServiceInstance& svc, const std::string& target,
                        const std::string& suffix = "") const {
        // The key hashes the full upstream URL, port included, not the URL the client asked the
        // service for. A key beginning "abcd" lies in _cache/ab/cd/ under its full name, with the
        // suffix behind it.
        const std::string key = platform::md5::md5_hex(upstream_.url(target));
        return svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
    }
    // Counts files at any depth and leaves out the two levels of directories. Tests compare the
    // total, so a stray file fails them even when the expected ones exist.
    static int cache_files(const ServiceInstance& svc) {
        const fs::path dir = svc.root() / "tmp/_cache";
        // The recursive iterator throws on a missing directory; before anything is cached the
        // answer is simply 0.
        if (!fs::exists(dir)) {
            return 0;
        }
        return static_cast<int>(
            std::count_if(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator(),
                          [](const auto& entry) { return entry.is_regular_file(); }));
    }
    // The reference points into the suite's map and stays good until the tear-down. An unknown
    // path throws from at() instead of adding an empty entry.
    static const std::string& original(const std::string& path) { return files_->at(path).body; }

    static std::map<std::string, PeerReply>* files_;
    testsupport::TempDir temp_{"gbvariants"};
    // The query is cut off before the lookup, so "/img/land.jpg?_act=w_300" gets the full 1000x600
    // picture and any resizing seen in a reply is the service's work. Without a "?", find() gives
    // npos and substr() keeps the whole target.
    HttpPeer upstream_{[](const PeerRequest& request) {
        const auto found = files_->find(request.target.substr(0, request.target.find('?')));
        return found == files_->end() ? PeerReply{404, {}, "not found"} : found->second;
    }};
};
std::map<std::string, PeerReply>* IntegrationProxyVariants::files_ = nullptr;

testsupport::HttpReply get(const ServiceInstance& svc, const std::string& target,
                           const char* accept) {
    std::vector<std::string> headers;
    if (accept != nullptr) {
        headers.push_back(std::string("Accept: ") + accept);
    }
    return testsupport::http({"GET", svc.url(target), {}, headers, 60000});
}

TEST_F(IntegrationProxyVariants, ResizedPicturesInTheFormatTheAcceptNames) {
    ServiceInstance svc(options("proxy_formats = webp,avif\n"));
    // The cases pin the choice: AVIF wins whenever it is acceptable, even at q=0.1 beside WebP at
    // 0.9 and although the setting lists webp first. A q of 0 rules a format out. Wildcards, or
    // types that name neither format, keep the picture's own one.
    struct Case {
        const char* target;
        const char* accept; // nullptr: none sent
        const char* type;
        // The libvips loader that recognised the bytes, so a right Content-Type on a wrong body
        // still fails. AVIF is read by the HEIF loader.
        const char* loader;
        const char* suffix; // of the cache file
        // 4 for the see-through PNG in every format: a lost alpha band would show as 3.
        int bands;
        // The defaults fit pictures that are not turned. For turned.jpg the 300 counts along the
        // stored width: 1000x600 becomes 300x180, then upright 180x300. Measured on the upright
        // 600x1000 picture, it would have been 300x500.
        int width = 300;
        int height = 180;
    } const cases[] = {
        {"/img/land.jpg?_act=w_300", nullptr, "image/jpeg", "jpegload_buffer", "", 3},
        {"/img/land.jpg?_act=w_300", "*/*", "image/jpeg", "jpegload_buffer", "", 3},
        {"/img/land.jpg?_act=w_300", "image/*", "image/jpeg", "jpegload_buffer", "", 3},
        {"/img/land.jpg?_act=w_300", "image/webp", "image/webp", "webpload_buffer", ".webp", 3},
        {"/img/land.jpg?_act=w_300", "image/avif,image/webp", "image/avif", "heifload_buffer",
         ".avif", 3},
        {"/img/land.jpg?_act=w_300", "image/webp;q=0.9,image/avif;q=0.1", "image/avif",
         "heifload_buffer", ".avif", 3},
        {"/img/land.jpg?_act=w_300", "image/avif;q=0,image/webp", "image/webp", "webpload_buffer",
         ".webp", 3},
        {"/img/land.jpg?_act=w_300", "image/webp;q=0", "image/jpeg", "jpegload_buffer", "", 3},
        {"/img/clear.png?_act=w_300", "text/html", "image/png", "pngload_buffer", "", 4},
        {"/img/clear.png?_act=w_300", "image/webp", "image/webp", "webpload_buffer", ".webp", 4},
        {"/img/clear.png?_act=w_300", "image/avif", "image/avif", "heifload_buffer", ".avif", 4},
        // Turned upright once: readers that follow a rotation property must find none.
        {"/img/turned.jpg?_act=w_300", "image/webp", "image/webp", "webpload_buffer", ".webp", 3,
         180, 300},
        {"/img/turned.jpg?_act=w_300", "image/avif", "image/avif", "heifload_buffer", ".avif", 3,
         180, 300},
    };
    // The first round makes every file, the second answers from them (the server's quick path
    // for hits): both with the same bytes and headers.
    std::map<std::string, std::string> first_bodies;
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.target) +
                         " Accept: " + (c.accept != nullptr ? c.accept : "(none)") + " round " +
                         std::to_string(round));
            auto reply = get(svc, c.target, c.accept);
            ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
            EXPECT_EQ(reply.header("content-type"), c.type);
            // Expected even when the picture's own format is sent: a shared cache must not hand
            // that reply to a client whose Accept would have chosen another.
            EXPECT_EQ(reply.header("vary"), "Accept");
            EXPECT_FALSE(reply.header("content-security-policy"));
            EXPECT_EQ(reply.header("cache-control"), "public, max-age=31536000");
            const Decoded d = decoded(reply.body);
            EXPECT_EQ(d.loader, c.loader);
            EXPECT_EQ(d.width, c.width);
            EXPECT_EQ(d.height, c.height);
            EXPECT_EQ(d.bands, c.bands);
            EXPECT_EQ(testsupport::read_file(cache_file(svc, c.target, c.suffix)), reply.body);
            // Cases with the same target and format share an id. emplace() keeps the first body,
            // so the second round holds all of them to the bytes that were made first.
            const std::string id = std::string(c.target) + c.suffix;
            if (round == 0) {
                first_bodies.emplace(id, reply.body);
            } else {
                EXPECT_EQ(reply.body, first_bodies.at(id));
            }
        }
    }
    // One fetch and one file per picture and format.
    EXPECT_EQ(asked("/img/land.jpg?_act=w_300"), 3);
    // Own PNG, WebP and AVIF: each format fetches the source once more, and the second round adds
    // no fetch.
    EXPECT_EQ(asked("/img/clear.png?_act=w_300"), 3);
    EXPECT_EQ(asked("/img/turned.jpg?_act=w_300"), 2);
    // 3 + 3 + 2 from the counts above; the fetched originals leave no files of their own.
    EXPECT_EQ(cache_files(svc), 8);
}

TEST_F(IntegrationProxyVariants, PassedThroughAndStillsStayAsTheyAreWithoutVary) {
    ServiceInstance svc(options("proxy_formats = webp,avif\n"));
    // No action, a width of 0 and the picture's own width all leave nothing to resize. The bytes
    // pass unchanged whatever the Accept says, hence no Vary.
    for (const char* target :
         {"/img/land.jpg", "/img/land.jpg?_act=w_0", "/img/land.jpg?_act=w_1000"}) {
        SCOPED_TRACE(target);
        auto reply = get(svc, target, "image/avif,image/webp");
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.body, original("/img/land.jpg"));
        EXPECT_EQ(reply.header("content-type"), "image/jpeg");
        EXPECT_FALSE(reply.header("vary"));
    }
    // The first round makes the still, the second finds its file; it stays a JPEG both times
    // although the Accept names both enabled formats.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto still = get(svc, "/img/clip.mp4?_act=videopic", "image/avif,image/webp");
        ASSERT_EQ(still.status, 200) << still.body << svc.log_text();
        EXPECT_EQ(decoded(still.body).loader, "jpegload_buffer");
        EXPECT_EQ(still.header("content-type"), "image/jpeg");
        EXPECT_FALSE(still.header("vary"));
    }
    EXPECT_TRUE(fs::exists(cache_file(svc, "/img/clip.mp4?_act=videopic", ".jpg")));
    // The still alone: the three passed-through replies above left nothing in the cache.
    EXPECT_EQ(cache_files(svc), 1);
}

TEST_F(IntegrationProxyVariants, OnlyEnabledFormatsAndNoVaryWithoutThem) {
    struct Case {
        const char* config;
        const char* accept;
        const char* type;
        // Follows from the setting, not from the outcome: with webp enabled, an Accept of
        // image/avif gets the JPEG and still a Vary, because another Accept would have changed the
        // reply.
        bool vary;
    } const cases[] = {
        {"proxy_formats = webp\n", "image/avif", "image/jpeg", true},
        {"proxy_formats = webp\n", "image/avif,image/webp", "image/webp", true},
        {"proxy_formats = avif\n", "image/webp", "image/jpeg", true},
        {"", "image/avif,image/webp", "image/jpeg", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.accept);
        // Each case needs a process of its own, started with that case's setting.
        ServiceInstance svc(options(c.config));
        auto reply = get(svc, "/img/land.jpg?_act=w_200", c.accept);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), c.type);
        EXPECT_EQ(reply.header("vary").has_value(), c.vary);
        EXPECT_EQ(decoded(reply.body).width, 200);
    }
}

TEST_F(IntegrationProxyVariants, WidthsRaisedToTheNextAllowedShareOneFile) {
    // Out of order and with a space on purpose: the cases below hold only if the list is trimmed
    // and the smallest sufficient width is found whatever the order.
    ServiceInstance svc(options("proxy_widths = 400, 100,200\nproxy_formats = webp\n"));
    struct Case {
        const char* target;
        int width; // 0: passed through
        // The target whose hash names the file: the raised width in its w_ form, without other
        // fields. So w_101, w_150 and a bare 150 all lead to w_200, and w_99999, above the whole
        // list, falls to the largest, w_400.
        const char* cached_as;
    } const cases[] = {
        {"/img/land.jpg?_act=w_1", 100, "/img/land.jpg?_act=w_100"},
        {"/img/land.jpg?_act=w_100", 100, "/img/land.jpg?_act=w_100"},
        {"/img/land.jpg?_act=w_101", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=w_150", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=150", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=w_200", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=w_401", 400, "/img/land.jpg?_act=w_400"},
        {"/img/land.jpg?_act=w_99999", 400, "/img/land.jpg?_act=w_400"},
        {"/img/land.jpg?v=2&_act=w_300", 400, "/img/land.jpg?_act=w_400"},
        {"/img/land.jpg?_act=w_0", 0, nullptr},
        {"/img/land.jpg", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(svc, c.target, nullptr);
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        // Must leave the loop before cache_file(): `cached_as` is null in these cases and cannot
        // become a std::string.
        if (c.width == 0) {
            EXPECT_EQ(reply.body, original("/img/land.jpg"));
            continue;
        }
        EXPECT_EQ(decoded(reply.body).width, c.width);
        EXPECT_EQ(testsupport::read_file(cache_file(svc, c.cached_as)), reply.body);
    }
    // The upstream is asked for the variant: once per allowed width.
    EXPECT_EQ(asked("/img/land.jpg?_act=w_100"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_200"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_400"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_150"), 0);
    // One file for each of 100, 200 and 400, in the picture's own format; the two passed-through
    // cases add none.
    EXPECT_EQ(cache_files(svc), 3);

    // A format is a file of the rounded width too.
    auto webp = get(svc, "/img/land.jpg?_act=w_120", "image/webp");
    EXPECT_EQ(decoded(webp.body).loader, "webpload_buffer");
    EXPECT_EQ(decoded(webp.body).width, 200);
    EXPECT_TRUE(fs::exists(cache_file(svc, "/img/land.jpg?_act=w_200", ".webp")));

    // A form body's width is raised too, to the same variant: answered from its file.
    auto posted = testsupport::http({"POST",
                                     svc.url("/img/land.jpg"),
                                     "_act=w_150",
                                     {"Content-Type: application/x-www-form-urlencoded"},
                                     20000});
    EXPECT_EQ(decoded(posted.body).width, 200);
    // The three widths and the WebP of w_200; the POST added no file.
    EXPECT_EQ(cache_files(svc), 4);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_200"), 2) << "the own format and WebP; the POST hit";
}

// With proxy_widths set, a variant is the path, the raised width and the format: query fields
// besides the action make no variant of their own and never reach the upstream, so they cannot
// multiply fetches, decodes and cache files.
TEST_F(IntegrationProxyVariants, OtherQueryFieldsMakeNoVariantAndStayHere) {
    ServiceInstance svc(options("proxy_widths = 100,800\n"));
    for (int n = 1; n <= 20; ++n) {
        const std::string target = "/img/land.jpg?_act=w_800&n=" + std::to_string(n);
        auto reply = get(svc, target, nullptr);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(decoded(reply.body).width, 800);
    }
    struct Case {
        const char* target;
        // In the form the service sends: the width raised (700 to 800), a w_0 action dropped, and
        // `n` gone wherever it stood in the query.
        const char* upstream; // what the upstream is asked
    } const cases[] = {
        {"/img/land.jpg?n=3&_act=w_700", "/img/land.jpg?_act=w_800"},
        {"/img/land.jpg?n=3", "/img/land.jpg"},
        {"/img/land.jpg?_act=w_0&n=4", "/img/land.jpg"},
        {"/img/clip.mp4?n=5&_act=videopic", "/img/clip.mp4?_act=videopic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(get(svc, c.target, nullptr).status, 200);
        // At least one, not exactly one: two of the cases pass land.jpg through, and the 20
        // requests above already fetched w_800.
        EXPECT_GE(asked(c.upstream), 1);
    }
    EXPECT_EQ(asked("/img/land.jpg?_act=w_800"), 1) << "one fetch for the variant";
    for (const auto& request : upstream_.requests()) {
        EXPECT_EQ(request.target.find("n="), std::string::npos) << request.target;
    }
    EXPECT_EQ(cache_files(svc), 2) << "the w_800 picture and the still";
}

TEST_F(IntegrationProxyVariants, MalformedKeysStopTheStart) {
    struct Case {
        const char* config;
        // A part of stderr that quotes the setting as written. The proxy_purge cases go step by
        // step: the first lacks proxy_widths, and the last has it and so gets as far as the
        // missing thumbbucket.
        const char* message;
    } const cases[] = {
        {"proxy_widths = 100,abc\n", "proxy_widths = 100,abc: \"abc\" is not a width"},
        {"proxy_widths = 0\n", "proxy_widths = 0: \"0\" is not a width"},
        {"proxy_formats = webp,jpegxl\n", "proxy_formats = webp,jpegxl: \"jpegxl\""},
        {"proxy_avif_effort = 11\n", "proxy_avif_effort = 11"},
        {"proxy_webp_quality = 0\n", "proxy_webp_quality = 0"},
        {"proxy_purge = on\n", "proxy_purge = on needs proxy_widths"},
        {"proxy_widths = 100\nproxy_purge = maybe\n", "proxy_purge = maybe: not \"on\" or \"off\""},
        {"proxy_widths = 100\nproxy_purge = on\n", "proxy_purge = on needs thumbbucket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // The process is meant to exit without listening, so the instance must not wait for its
        // port.
        ServiceInstance svc(
            ServiceInstance::Options{.config = std::string("proxy_prefix = img\n") + c.config,
                                     .env = {{"TMPDIR", temp_.path().string()}},
                                     .wait_until_listening = false});
        auto status = svc.process().wait(std::chrono::seconds(20));
        // Without a status there is nothing to compare: this tells a service that kept running
        // from one that ended with the wrong code.
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(svc.stderr_text(), HasSubstr(c.message));
    }
}

TEST_F(IntegrationProxyVariants, EveryBadKeyHasItsLineBeforeTheStartEnds) {
    ServiceInstance svc(ServiceInstance::Options{
        .config = "proxy_prefix = img\nproxy_widths = 0\nproxy_avif_effort = 11\n"
                  "queue_backend = kafka\n",
        .env = {{"TMPDIR", temp_.path().string()}},
        .wait_until_listening = false});
    auto status = svc.process().wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // Read after the exit, when all the lines have been written. Three bad keys, one of them not a
    // proxy key, must each be named, so the checks cannot stop at the first.
    const std::string text = svc.stderr_text();
    for (const char* line : {"proxy_widths = 0: \"0\" is not a width", "proxy_avif_effort = 11",
                             "queue_backend must be disk or nats"}) {
        EXPECT_THAT(text, HasSubstr(line));
    }
}

} // namespace
