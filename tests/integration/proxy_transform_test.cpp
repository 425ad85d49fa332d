// The proxy's transformations end to end (proxy_transforms = on): sizes per mode, where fill,
// crop and pad cut or paint, smart crop, formats and quality, the canonical action, and bad
// parameters refused before anything is fetched, through the real binary in front of an
// upstream on 127.0.0.1.

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testsupport::HttpPeer;
using testsupport::ServiceInstance;

using testsupport::Decoded;
using testsupport::decoded;

// Whether the pixel at (x, y) is near `rgb` (codecs blur colours a little).
bool near(const vips::VImage& image, int x, int y, std::vector<double> rgb) {
    // Only the first three bands are compared, so an alpha band is ignored, while a picture with
    // fewer than three makes at() throw and fails the test. The limit is inclusive: for a wanted
    // 255, 215 passes and 214 does not.
    const std::vector<double> got = image.getpoint(x, y);
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::abs(got.at(i) - rgb[i]) > 40) {
            return false;
        }
    }
    return true;
}

// A 400x200 picture of four quadrants: red, green above; blue, yellow below.
vips::VImage quadrants() {
    // black() gives a single band. Adding a vector of three values widens it to three bands but
    // also turns the pixels into floats, hence the cast back to 8 bits.
    const auto block = [](double r, double g, double b) {
        return (vips::VImage::black(200, 100) + std::vector<double>{r, g, b})
            .cast(VIPS_FORMAT_UCHAR);
    };
    // Two 200x100 blocks side by side make each 400x100 row, and the rows stacked make 400x200.
    // The copy changes no pixel; it only labels the bands as sRGB.
    return block(255, 0, 0)
        .join(block(0, 255, 0), VIPS_DIRECTION_HORIZONTAL)
        .join(block(0, 0, 255).join(block(255, 255, 0), VIPS_DIRECTION_HORIZONTAL),
              VIPS_DIRECTION_VERTICAL)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// 600x200 of quiet grey with one small red square near the right edge.
vips::VImage grey_with_a_red_dot() {
    const vips::VImage grey = (vips::VImage::black(600, 200) + std::vector<double>{128, 128, 128})
                                  .cast(VIPS_FORMAT_UCHAR);
    const vips::VImage dot =
        (vips::VImage::black(40, 40) + std::vector<double>{255, 0, 0}).cast(VIPS_FORMAT_UCHAR);
    // The dot covers columns 520 to 559 and rows 80 to 119.
    return grey.insert(dot, 520, 80)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

bool has_red(const vips::VImage& image) {
    // Each comparison yields a mask of 0 or 255 per pixel, and the & keeps pixels that pass all
    // three. A maximum above zero therefore means at least one red pixel, wherever it lies. The
    // loose limits leave room for resampling at the edges.
    const vips::VImage red = (image[0] > 200) & (image[1] < 80) & (image[2] < 80);
    return red.max() > 0;
}

// The pictures are built once for the suite, but googletest makes a new fixture object for each
// test. Each test so has its own directory and its own upstream, whose request count starts at
// zero.
class IntegrationProxyTransform : public testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::start_images();
        // Filled before the first fixture object exists, because the upstream_ initialiser passes
        // this pointer on. It has to stay alive until the last fixture is gone, which is when
        // TearDownTestSuite frees it.
        files_ = new std::map<std::string, std::string>{
            {"/img/land.jpg", testsupport::save(testsupport::photo_like(1000, 600), ".jpg")},
            {"/img/quad.png", testsupport::save(quadrants(), ".png")},
            {"/img/dot.png", testsupport::save(grey_with_a_red_dot(), ".png")},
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
    // `extra` replaces the default line and is not added to it. A test that passes its own
    // settings must repeat "proxy_transforms = on" to keep the transformations, and an empty
    // string leaves the key out.
    ServiceInstance::Options options(const std::string& extra = "proxy_transforms = on\n") const {
        return testsupport::proxy_instance(upstream_.url("/"), temp_.path(), extra);
    }
    // Counts what reached the upstream, not what clients asked the service for, so a reply served
    // from the cache leaves it unchanged.
    std::size_t fetches() const { return upstream_.requests().size(); }
    static const std::string& original(const std::string& path) { return files_->at(path); }

    static std::map<std::string, std::string>* files_;
    testsupport::TempDir temp_{"gbtransform"};
    HttpPeer upstream_{testsupport::serve_pictures(files_)};
};
std::map<std::string, std::string>* IntegrationProxyTransform::files_ = nullptr;

testsupport::HttpReply get(const ServiceInstance& svc, const std::string& target) {
    return testsupport::http({"GET", svc.url(target), {}, {}, 60000});
}

TEST_F(IntegrationProxyTransform, EachModeMakesItsSizeAndCutsOrPaintsWhereItShould) {
    ServiceInstance svc(options());
    struct Point {
        int x, y;
        std::vector<double> rgb;
    };
    // land.jpg is 1000x600, so w_300 gives 600 * 300 / 1000 = 180 rows, and a 300x300 box still
    // gives 300x180 because the default mode fits inside it. c_fit may enlarge: 1200 wide gives
    // 720 high. dpr multiplies the size asked for, so w_150,dpr_2 is 300 wide.
    struct Case {
        const char* target;
        int width, height;
        // Places to sample in the result; empty means only the size is checked. Padding land.jpg
        // to 300x300 leaves 60 rows above the picture, so y = 5 is padding. Padding quad.png to
        // 400x400 leaves 100 rows, so (100, 150) is the picture's row 50, in red. Filling 100x100
        // from the east halves quad.png to 200x100 and keeps the right half, green over yellow.
        std::vector<Point> points;
    } const cases[] = {
        {"/img/land.jpg?_act=w_300", 300, 180, {}},
        {"/img/land.jpg?_act=w_300,h_300", 300, 180, {}},
        {"/img/land.jpg?_act=c_fit,w_1200", 1200, 720, {}},
        {"/img/land.jpg?_act=c_fill,w_300,h_300", 300, 300, {}},
        {"/img/land.jpg?_act=c_scale,w_300,h_100", 300, 100, {}},
        {"/img/land.jpg?_act=c_crop,w_100,h_50", 100, 50, {}},
        {"/img/land.jpg?_act=c_pad,w_300,h_300", 300, 300, {{150, 5, {255, 255, 255}}}},
        {"/img/land.jpg?_act=w_150,dpr_2", 300, 180, {}},
        {"/img/side.jpg?_act=w_50", 50, 100, {}}, // the upright picture's width
        {"/img/quad.png?_act=c_crop,g_north_west,w_100,h_50", 100, 50, {{50, 25, {255, 0, 0}}}},
        {"/img/quad.png?_act=c_crop,g_south_east,w_100,h_50", 100, 50, {{50, 25, {255, 255, 0}}}},
        {"/img/quad.png?_act=c_fill,g_east,w_100,h_100",
         100,
         100,
         {{50, 20, {0, 255, 0}}, {50, 80, {255, 255, 0}}}},
        {"/img/quad.png?_act=c_pad,w_400,h_400,b_rgb:0000ff",
         400,
         400,
         {{200, 40, {0, 0, 255}}, {100, 150, {255, 0, 0}}, {300, 250, {255, 255, 0}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const auto reply = get(svc, c.target);
        // An assertion, since an error body cannot be decoded as a picture. A failure here ends
        // the whole test, so later cases do not run.
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        const Decoded d = decoded(reply.body);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        for (const Point& p : c.points) {
            EXPECT_TRUE(near(d.image, p.x, p.y, p.rgb)) << "at " << p.x << "," << p.y;
        }
    }
    // Never enlarged by the default mode: the upstream's bytes as they came.
    EXPECT_EQ(get(svc, "/img/land.jpg?_act=w_2000").body, original("/img/land.jpg"));
}

TEST_F(IntegrationProxyTransform, SmartCropKeepsWhatTheCentreCutsAway) {
    ServiceInstance svc(options());
    // The 600x200 picture already has the height asked for, so filling 200x200 only chooses which
    // columns stay. The centre keeps 200 to 399 and loses the dot, which starts at 520.
    const auto smart = get(svc, "/img/dot.png?_act=c_fill,g_auto,w_200,h_200");
    const auto centre = get(svc, "/img/dot.png?_act=c_fill,w_200,h_200");
    ASSERT_EQ(smart.status, 200) << smart.body;
    ASSERT_EQ(centre.status, 200) << centre.body;
    EXPECT_TRUE(has_red(decoded(smart.body).image));
    EXPECT_FALSE(has_red(decoded(centre.body).image));
}

TEST_F(IntegrationProxyTransform, FormatAndQualityAsNamed) {
    ServiceInstance svc(options("proxy_transforms = on\nproxy_formats = webp\n"));
    const auto webp = get(svc, "/img/land.jpg?_act=w_300,f_webp");
    ASSERT_EQ(webp.status, 200) << webp.body;
    EXPECT_EQ(webp.header("content-type"), "image/webp");
    EXPECT_FALSE(webp.header("vary")); // named, not negotiated
    // The loader is the one that decoded the body, so this checks the bytes themselves and not
    // just the content type.
    EXPECT_EQ(decoded(webp.body).loader, "webpload_buffer");
    const auto png = get(svc, "/img/land.jpg?_act=w_300,f_png");
    EXPECT_EQ(decoded(png.body).loader, "pngload_buffer");
    const auto low = get(svc, "/img/land.jpg?_act=w_300,q_10");
    const auto high = get(svc, "/img/land.jpg?_act=w_300,q_95");
    EXPECT_LT(low.body.size() * 2, high.body.size());
}

TEST_F(IntegrationProxyTransform, OneCanonicalActionIsOneFetchAndOneFile) {
    ServiceInstance svc(options());
    const auto first = get(svc, "/img/land.jpg?_act=h_200,w_300,c_fill");
    const auto second = get(svc, "/img/land.jpg?_act=c_fill,w_300,h_200");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, second.body);
    EXPECT_EQ(fetches(), 1U);
    // The client's first request put h before w and c, so this order shows that the action is
    // rewritten before it goes upstream.
    EXPECT_EQ(upstream_.requests().front().target, "/img/land.jpg?_act=c_fill,w_300,h_200");
}

TEST_F(IntegrationProxyTransform, ABadParameterIsRefusedBeforeAnythingIsFetched) {
    ServiceInstance svc(options());
    // In turn: an unknown name, a repeated width, a zero width, an unknown mode, a quality above
    // 100 and a trailing comma.
    for (const char* action : {"zz_1", "w_300,w_200", "w_0", "c_cover,w_5", "q_101", "w_300,"}) {
        SCOPED_TRACE(action);
        const auto reply = get(svc, std::string("/img/land.jpg?_act=") + action);
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_NE(reply.body.find("bad action parameter"), std::string::npos) << reply.body;
    }
    // With dpr applied this asks for 8192 * 4 = 32768 pixels on each side.
    const auto huge = get(svc, "/img/land.jpg?_act=c_scale,w_8192,h_8192,dpr_4");
    EXPECT_EQ(huge.status, 400) << huge.body;
    // One service took all the requests above, so a single check covers every refusal.
    EXPECT_EQ(fetches(), 0U);
    // Nothing made in the cache either (its root may exist from the start's clean-up).
    const fs::path cache = svc.root() / "tmp/_cache";
    // The order matters: is_empty throws when the path does not exist.
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
}

TEST_F(IntegrationProxyTransform, WithTheKeyOffTheActionKeepsItsOldReading) {
    ServiceInstance svc(options(""));
    // "w_300,h_200" is no width: the picture as it came.
    EXPECT_EQ(get(svc, "/img/land.jpg?_act=w_300,h_200").body, original("/img/land.jpg"));
    // A width names the stored picture's: 50x25 stored, 25x50 once upright.
    EXPECT_EQ(decoded(get(svc, "/img/side.jpg?_act=w_50").body).width, 50 * 100 / 200);
}

} // namespace
