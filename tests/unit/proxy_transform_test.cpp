/*
 * Checks the action text of a picture transformation in both directions. parse_transform reads
 * comma-separated parameters in any order into a Transform, and canonical_action writes that back
 * in one fixed order, so that equal transformations get equal text. Bad input has to fail with a
 * message quoting the parameter at fault. The last test covers the arithmetic that multiplies a
 * side by the device pixel ratio.
 */
#include "service/proxy/proxy_transform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using service::FitMode;
using service::FormatChoice;
using service::Gravity;
using service::Transform;

// The written order is mode, gravity, width, height, dpr, quality, format, background, whatever
// order was read: "h_200,w_300,c_fill" comes back as "c_fill,w_300,h_200".
TEST(ProxyTransformTest, ReadsEveryParameterAndWritesItBackInOneOrder) {
    struct Case {
        const char* action;
        Transform expected;
        const char* canonical;
    };
    // Width, height, mode, gravity, quality, format, dpr (tenths), background.
    const auto make = [](std::int64_t w, std::int64_t h, FitMode m = FitMode::limit,
                         Gravity g = Gravity::center, int q = 0,
                         FormatChoice f = FormatChoice::standard, int dpr = 10,
                         std::optional<std::uint32_t> b = std::nullopt) {
        Transform t;
        t.width = w;
        t.height = h;
        t.mode = m;
        t.gravity = g;
        t.quality = q;
        t.format = f;
        // The ratio is kept as whole tenths, so dpr_1.5 is 15 and dpr_2 is 20, and equality needs
        // no floating-point comparison.
        t.dpr_tenths = dpr;
        t.background = b;
        return t;
    };
    // Values equal to the default are left out when written: the last row loses c_limit, g_center
    // and dpr_1.0. It keeps f_auto, because negotiating the format is not the standard choice. Hex
    // digits of a background come back in lower case.
    const Case cases[] = {
        {"w_300", make(300, 0), "w_300"},
        {"h_200,w_300,c_fill", make(300, 200, FitMode::fill), "c_fill,w_300,h_200"},
        {"c_fill,g_auto,w_300,h_300", make(300, 300, FitMode::fill, Gravity::smart),
         "c_fill,g_auto,w_300,h_300"},
        {"g_south_west,c_crop,w_10,h_20", make(10, 20, FitMode::crop, Gravity::south_west),
         "c_crop,g_south_west,w_10,h_20"},
        {"f_webp,q_70,dpr_2,w_100",
         make(100, 0, FitMode::limit, Gravity::center, 70, FormatChoice::webp, 20),
         "w_100,dpr_2,q_70,f_webp"},
        {"dpr_1.5,w_8192,h_1",
         make(8192, 1, FitMode::limit, Gravity::center, 0, FormatChoice::standard, 15),
         "w_8192,h_1,dpr_1.5"},
        {"b_rgb:FF00aa,c_pad,w_5,h_5",
         make(5, 5, FitMode::pad, Gravity::center, 0, FormatChoice::standard, 10, 0xff00aa),
         "c_pad,w_5,h_5,b_rgb:ff00aa"},
        {"c_limit,g_center,dpr_1.0,f_auto,q_100",
         make(0, 0, FitMode::limit, Gravity::center, 100, FormatChoice::negotiate), "q_100,f_auto"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        auto parsed = service::parse_transform(c.action);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(*parsed, c.expected);
        EXPECT_EQ(service::canonical_action(*parsed), c.canonical);
        // The canonical form reads back as the same transformation.
        auto again = service::parse_transform(service::canonical_action(*parsed));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *parsed);
    }
}

// One bad parameter refuses the whole action. A repeated one is bad too: "w_300,w_200" is refused
// by its second width. A trailing comma leaves an empty parameter, which is why the quoted name is
// empty there.
TEST(ProxyTransformTest, RefusesABadParameterByName) {
    struct Case {
        const char* action;
        const char* named;
    };
    // The rows sit just outside the limits: widths 0 and 8193 around 1 to 8192, qualities 0 and
    // 101 around 1 to 100. A ratio may have one decimal, so dpr_1.25 fails although its value lies
    // between accepted ones.
    const Case cases[] = {
        {"zz_1", "zz_1"},         {"w_300,zz_1", "zz_1"},   {"w_0", "w_0"},
        {"w_8193", "w_8193"},     {"w_-5", "w_-5"},         {"w_3x", "w_3x"},
        {"w_300,w_200", "w_200"}, {"c_cover", "c_cover"},   {"g_up", "g_up"},
        {"q_0", "q_0"},           {"q_101", "q_101"},       {"f_gif", "f_gif"},
        {"dpr_5", "dpr_5"},       {"dpr_0.5", "dpr_0.5"},   {"dpr_1.25", "dpr_1.25"},
        {"dpr_4.1", "dpr_4.1"},   {"b_ff0000", "b_ff0000"}, {"b_rgb:ff00gg", "b_rgb:ff00gg"},
        {"w300", "w300"},         {"w_300,", ""},           {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        auto parsed = service::parse_transform(c.action);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "bad action parameter \"" + std::string(c.named) + "\"");
    }
}

// The result is side times tenths divided by 10, with halves rounded up: 101 * 15 is 1515, so
// 151.5 becomes 152. The result may exceed the 8192 allowed for a requested side.
TEST(ProxyTransformTest, DevicePixelRatioRoundsToTheNearestPixel) {
    EXPECT_EQ(service::scaled_side(300, 10), 300);
    EXPECT_EQ(service::scaled_side(300, 20), 600);
    EXPECT_EQ(service::scaled_side(101, 15), 152); // 151.5
    EXPECT_EQ(service::scaled_side(8192, 40), 32768);
}

} // namespace
