// Animated GIF and WebP through the proxy (proxy_animation) and the picture info action, end to
// end: the real binary in front of an upstream on 127.0.0.1.

#include <map>
#include <span>

#include <gtest/gtest.h>

#include "platform/json_writer/base64.h"
#include "platform/thumbhash/thumbhash.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

using testsupport::HttpPeer;
using testsupport::ServiceInstance;

// 48x32 RGBA with a soft gradient and a half-clear corner: small enough that its ThumbHash is
// made from these very pixels.
vips::VImage small_rgba() {
    // Each pixel of xyz holds its own x and y, from which the bands are computed.
    const vips::VImage xy = vips::VImage::xyz(48, 32);
    // The factors keep the bands within 8 bits: red reaches 47 * 5 = 235, green 31 * 7 = 217 and
    // blue (47 + 31) * 3 = 234. The cast below therefore clips nothing.
    const vips::VImage red = xy[0] * 5;
    const vips::VImage green = xy[1] * 7;
    const vips::VImage blue = (xy[0] + xy[1]) * 3;
    // The 12 columns on the left get alpha 128, the other 36 are opaque.
    const vips::VImage alpha = (xy[0] < 12).ifthenelse(128, 255);
    return vips::VImage::bandjoin({red, green, blue, alpha})
        .cast(VIPS_FORMAT_UCHAR)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// Takes 8-bit RGBA without padding, four bytes a pixel: 48x32 gives 6144 bytes. The value is
// computed straight from the pixels, without the service, so it can be compared with what the info
// action reports.
std::string expected_thumbhash(const vips::VImage& rgba) {
    std::size_t length = 0;
    // libvips allocates this buffer and leaves it to the caller. The span only refers to it, so it
    // may be freed only after the hash has been made.
    void* data = rgba.write_to_memory(&length);
    const std::span<const std::uint8_t> pixels(static_cast<const std::uint8_t*>(data), length);
    auto hash = platform::thumbhash::rgba_to_thumbhash(rgba.width(), rgba.height(), pixels);
    g_free(data);
    if (!hash) {
        return "";
    }
    return platform::json::base64_encode(
        std::string_view(reinterpret_cast<const char*>(hash->data()), hash->size()));
}

// The pictures are made once for the whole suite, while each test gets its own upstream and
// temporary directory. The upstream's request count therefore starts at zero in each test.
class IntegrationProxyAnimation : public testing::Test {
protected:
    // Runs before the first fixture is built, which matters because the initialiser of upstream_
    // already uses files_.
    static void SetUpTestSuite() {
        testsupport::start_images();
        const vips::VImage roll = testsupport::animation(8, 80, 60);
        // Keyed by the path the upstream is asked for, so a test can also look up the stored bytes
        // through original().
        files_ = new std::map<std::string, std::string>{
            {"/img/anim.gif", testsupport::save(roll, ".gif")},
            {"/img/anim.webp", testsupport::save(roll, ".webp")},
            {"/img/small.png", testsupport::save(small_rgba(), ".png")},
            // Stored 200x100 lying on its side: 100x200 upright.
            {"/img/side.jpg",
             testsupport::with_app1(testsupport::save(testsupport::photo_like(200, 100), ".jpg"),
                                    testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6))},
        };
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }
    // The extra text is appended last and holds whole lines, each with its own newline; an empty
    // string leaves the animation key unset.
    ServiceInstance::Options options(const std::string& extra) const {
        return testsupport::proxy_instance(upstream_.url("/"), temp_.path(),
                                           "proxy_transforms = on\n" + extra);
    }
    std::size_t fetches() const { return upstream_.requests().size(); }
    // A path that is not in the map throws, so a mistyped name fails the test instead of comparing
    // with an empty picture.
    static const std::string& original(const std::string& path) { return files_->at(path); }

    static std::map<std::string, std::string>* files_;
    testsupport::TempDir temp_{"gbanimation"};
    HttpPeer upstream_{testsupport::serve_pictures(files_)};
};
std::map<std::string, std::string>* IntegrationProxyAnimation::files_ = nullptr;

testsupport::HttpReply get(const ServiceInstance& svc, const std::string& target) {
    return testsupport::http({"GET", svc.url(target), {}, {}, 60000});
}

TEST_F(IntegrationProxyAnimation, AnimationsKeepTheirFramesInGifAndWebp) {
    ServiceInstance svc(options("proxy_animation = on\n"));
    // Eight different delays, one for each frame, so a frame that is dropped, repeated or moved
    // changes the list.
    const std::vector<int> delays{40, 50, 60, 70, 80, 90, 100, 110};
    // The source is 80x60, so a width of 40 gives 40x30, while c_fill yields the full 20x20 box
    // whatever the proportions. The second case also changes the format and must still keep
    // frames, delays and loop count.
    struct Case {
        const char* target;
        const char* type;
        int width, height;
    } const cases[] = {
        {"/img/anim.gif?_act=w_40", "image/gif", 40, 30},
        {"/img/anim.gif?_act=w_40,f_webp", "image/webp", 40, 30},
        {"/img/anim.webp?_act=w_40", "image/webp", 40, 30},
        {"/img/anim.gif?_act=c_fill,w_20,h_20", "image/gif", 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = get(svc, c.target);
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        EXPECT_EQ(reply.header("content-type"), c.type);
        // The height compared is that of one frame: libvips holds an animation as a single tall
        // image, here 8 * 30 = 240 rows for a 40x30 result.
        const testsupport::Frames got = testsupport::frames_of(reply.body);
        EXPECT_EQ(got.frames, 8);
        EXPECT_EQ(got.width, c.width);
        EXPECT_EQ(got.page_height, c.height);
        EXPECT_EQ(got.delays, delays);
        EXPECT_EQ(got.loop, 3);
    }
    // Without a transformation a GIF is passed through as it came.
    EXPECT_EQ(get(svc, "/img/anim.gif").body, original("/img/anim.gif"));
}

TEST_F(IntegrationProxyAnimation, TheFirstFrameWithTheKeyOffOrBeyondTheFrameBound) {
    // Two ways to the same single frame: without the key nothing is logged, while 8 frames against
    // a bound of 7 must leave a line in the log.
    struct Case {
        const char* config;
        bool logged;
    } const cases[] = {
        {"", false},
        {"proxy_animation = on\nproxy_max_frames = 7\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        // A new service for each case, as the cases differ in nothing but the configuration it is
        // started with.
        ServiceInstance svc(options(c.config));
        const auto reply = get(svc, "/img/anim.gif?_act=w_40");
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        const testsupport::Frames got = testsupport::frames_of(reply.body);
        EXPECT_EQ(got.frames, 1);
        EXPECT_EQ(got.width, 40);
        // Compared with the flag instead of just searched for, so the case without the key also
        // fails if the line does appear.
        EXPECT_EQ(svc.log_text().find("kept to its first frame: 8 frames, more than 7") !=
                      std::string::npos,
                  c.logged)
            << svc.log_text();
    }
}

TEST_F(IntegrationProxyAnimation, InfoTellsTheUprightPictureAndItsThumbHash) {
    ServiceInstance svc(options("proxy_animation = on\n"));
    // An empty json means that the loop checks only status and type; those two bodies are looked
    // at in part further down. For the PNG the whole reply is fixed, with bytes being the size of
    // the stored file and not of the pixels.
    struct Case {
        const char* target;
        std::string json;
    } const cases[] = {
        {"/img/small.png?_act=info",
         R"({"width":48,"height":32,"format":"png","orientation":1,"frames":1,"has_alpha":true,"bytes":)" +
             std::to_string(original("/img/small.png").size()) + R"(,"thumbhash":")" +
             expected_thumbhash(small_rgba()) + R"("})"},
        {"/img/anim.gif?_act=info", ""},
        {"/img/side.jpg?_act=info", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = get(svc, c.target);
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        EXPECT_EQ(reply.header("content-type"), "application/json");
        if (!c.json.empty()) {
            EXPECT_EQ(reply.body, c.json);
        }
    }
    // Asks again for a target the loop has already used, as does the next request: five requests
    // in all, for three pictures.
    const std::string gif = get(svc, "/img/anim.gif?_act=info").body;
    EXPECT_NE(gif.find(R"("width":80,"height":60,"format":"gif","orientation":1,"frames":8,)"),
              std::string::npos)
        << gif;
    // Orientation 6 is a quarter turn, so the stored 200x100 is reported as 100 wide and 200 high,
    // while the orientation itself is still given as stored.
    const std::string side = get(svc, "/img/side.jpg?_act=info").body;
    EXPECT_NE(side.find(R"({"width":100,"height":200,"format":"jpeg","orientation":6,"frames":1,)"
                        R"("has_alpha":false,)"),
              std::string::npos)
        << side;
    // Cached like any variant: each picture fetched once.
    EXPECT_EQ(fetches(), 3U);
}

} // namespace
