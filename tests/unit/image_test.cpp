#include "platform/image/decode.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/encode.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "platform/image/turn.h"
#include "platform/log/logger.h"
#include "support/pictures.h"

namespace {

namespace image = platform::image;
using image::Size;
using testsupport::png_facts;
using testsupport::save;

class ImageTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    void TearDown() override { image::finish_job(); }
};

vips::VOption* opts() {
    return vips::VImage::option();
}

vips::VImage with_interpretation(const vips::VImage& image, VipsInterpretation interpretation) {
    return image.copy(opts()->set("interpretation", interpretation));
}

// A horizontal ramp of `bands` 8-bit bands.
vips::VImage ramp(int width, int height, int bands) {
    vips::VImage x =
        (vips::VImage::xyz(width, height)[0] * (255.0 / width)).cast(VIPS_FORMAT_UCHAR);
    std::vector<vips::VImage> all(static_cast<std::size_t>(bands), x);
    return with_interpretation(vips::VImage::bandjoin(all),
                               bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

TEST(ImageSizeTest, FitSizeFollowsTheScaleRule) {
    struct Case {
        Size source, asked, expected;
    } const cases[] = {
        {{4000, 3000}, {0, 200}, {267, 200}}, // 4000 / 15 + 0.7 = 267.37
        {{3000, 4000}, {200, 0}, {200, 267}},
        {{1000, 1000}, {200, 0}, {200, 200}},
        {{100, 80}, {0, 200}, {250, 200}},    // enlarged: 100 / 0.4 + 0.7
        {{1000, 600}, {300, 0}, {300, 180}},  // the proxy's width rule: 180.7
        {{640, 480}, {0, 0}, {640, 480}},     // nothing asked: both factors 1
        {{640, 480}, {200, 100}, {200, 100}}, // both asked: exactly that
        {{640, 480}, {-5, 0}, {640, 480}},    // negative counts as not asked
        {{640, 480}, {0, -1}, {640, 480}},
        {{3, 3}, {0, 1}, {1, 1}},
        {{1, 1000}, {0, 10}, {0, 10}}, // 0.01 + 0.7: resize refuses it
        {{4000, 3000}, {1'000'000'000'000'000, 0}, {1'000'000'000'000'000, 1 << 30}}, // capped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source.width << "x" << c.source.height << " asked "
                                        << c.asked.width << "x" << c.asked.height);
        Size got = image::fit_size(c.source, c.asked);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
    }
}

TEST(ImageSizeTest, JpegShrinkKeepsAtLeastTheTarget) {
    struct Case {
        Size source, target;
        int shrink;
    } const cases[] = {
        {{4000, 3000}, {267, 200}, 8}, // 500 x 375
        {{4000, 3000}, {600, 450}, 4}, // 1000 x 750
        {{4000, 3000}, {1000, 750}, 4},
        {{4000, 3000}, {1001, 750}, 2},
        {{4000, 3000}, {2001, 10}, 1},
        {{4007, 3007}, {501, 376}, 4}, // scaled sides round down
        {{4000, 3000}, {0, 200}, 8},   // a 0 side does not constrain
        {{4000, 3000}, {0, 0}, 1},     // no target: full size
        {{4000, 3000}, {4000, 3000}, 1},
        {{100, 80}, {250, 200}, 1}, // enlarging
        // Every side keeps a pixel, asked for or not: the loader aborts on an empty side.
        {{9, 7}, {1, 1}, 4},
        {{4000, 5}, {100, 0}, 4},
        {{7, 7}, {1, 1}, 4},
        {{1, 1}, {1, 1}, 1},
        {{3, 2000}, {0, 10}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target.width << "x" << c.target.height);
        EXPECT_EQ(image::jpeg_shrink_for(c.source, c.target), c.shrink);
    }
}

TEST(ImageSizeTest, ThreadsPerJobShareTheCores) {
    EXPECT_EQ(image::threads_per_job(1, 2), 2);
    EXPECT_EQ(image::threads_per_job(2, 2), 1);
    EXPECT_EQ(image::threads_per_job(10, 2), 1);
    EXPECT_EQ(image::threads_per_job(2, 8), 4);
    EXPECT_EQ(image::threads_per_job(0, 2), 2);
    EXPECT_GE(image::threads_per_job(1, 0), 1);
}

TEST_F(ImageTest, ShrinkOnLoadStaysCloseToAFullDecode) {
    const std::string jpeg =
        save(testsupport::photo_like(3000, 2000), ".jpg", opts()->set("Q", 92));
    const Size target = image::fit_size({3000, 2000}, {0, 200});
    ASSERT_EQ(target, (Size{300, 200}));

    auto full = image::decode_jpeg(jpeg);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->size(), (Size{3000, 2000}));
    auto shrunk = image::decode_jpeg(jpeg, {.target = target});
    ASSERT_TRUE(shrunk) << shrunk.error().message;
    EXPECT_EQ(shrunk->size(), (Size{375, 250})); // 1/8 scale

    auto reference = image::resize(*full, target);
    auto fast = image::resize(*shrunk, target);
    ASSERT_TRUE(reference && fast);
    ASSERT_EQ(fast->size(), target);
    vips::VImage difference = (testsupport::image_of(*reference).cast(VIPS_FORMAT_FLOAT) -
                               testsupport::image_of(*fast).cast(VIPS_FORMAT_FLOAT))
                                  .abs();
    for (int band = 0; band < 3; ++band) {
        SCOPED_TRACE(band);
        EXPECT_LE(difference[band].avg(), 2.0);
    }
}

TEST_F(ImageTest, ResizeHitsTheExactSizeOrPassesThrough) {
    const image::Picture source = testsupport::picture_of(ramp(640, 480, 3));
    const Size targets[] = {{267, 200}, {1, 1}, {641, 480}, {1280, 37}, {3, 999}};
    for (Size target : targets) {
        SCOPED_TRACE(testing::Message() << target.width << "x" << target.height);
        auto resized = image::resize(source, target);
        ASSERT_TRUE(resized) << resized.error().message;
        EXPECT_EQ(resized->size(), target);
        EXPECT_FALSE(resized->same_as(source));
        EXPECT_EQ(resized->layout().bits, 8);
    }
    auto same = image::resize(source, {640, 480});
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->same_as(source));

    for (Size bad : {Size{0, 10}, Size{10, -1}, Size{100000, 100000}}) {
        auto refused = image::resize(source, bad);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("out of range"), std::string::npos);
    }
}

TEST_F(ImageTest, EightBitShrinksMatchTheLibrarysResize) {
    // 8-bit shrinks take two vertical passes; they must give the library's own resize, sizes
    // exactly and pixels within rounding, whatever the factors (one axis unchanged included).
    struct Case {
        int bands;
        Size source;
        Size target;
    };
    const Case kCases[] = {
        {3, {1000, 600}, {334, 200}}, {3, {1000, 600}, {333, 199}}, {3, {500, 375}, {267, 200}},
        {3, {1000, 600}, {999, 600}}, {3, {1000, 600}, {1000, 17}}, {1, {640, 480}, {3, 479}},
        {3, {101, 7}, {1, 1}},        {1, {4000, 30}, {7, 29}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << c.bands << " bands " << c.source.width << "x" << c.source.height << " to "
                     << c.target.width << "x" << c.target.height);
        vips::VImage source = testsupport::photo_like(static_cast<int>(c.source.width),
                                                      static_cast<int>(c.source.height))
                                  .extract_band(0, opts()->set("n", c.bands))
                                  .copy_memory();
        if (c.bands == 1) {
            source = with_interpretation(source, VIPS_INTERPRETATION_B_W);
        }
        auto resized = image::resize(testsupport::picture_of(source), c.target);
        ASSERT_TRUE(resized) << resized.error().message;
        ASSERT_EQ(resized->size(), c.target);
        vips::VImage reference =
            source.resize(static_cast<double>(c.target.width) / static_cast<double>(c.source.width),
                          opts()
                              ->set("vscale", static_cast<double>(c.target.height) /
                                                  static_cast<double>(c.source.height))
                              ->set("kernel", VIPS_KERNEL_LANCZOS3));
        vips::VImage difference = (testsupport::image_of(*resized).cast(VIPS_FORMAT_INT) -
                                   reference.cast(VIPS_FORMAT_INT))
                                      .abs();
        EXPECT_LE(difference.max(), 1.0);
    }
}

TEST_F(ImageTest, ResizeKeepsTranslucentEdgesFromTurningDark) {
    // Clear black beside opaque white: premultiplied filtering keeps the white edge white.
    vips::VImage white = vips::VImage::black(40, 40, opts()->set("bands", 4)) + 255;
    vips::VImage left = vips::VImage::black(80, 40, opts()->set("bands", 4))
                            .insert(white, 40, 0)
                            .cast(VIPS_FORMAT_UCHAR);
    auto resized = image::resize(
        testsupport::picture_of(with_interpretation(left, VIPS_INTERPRETATION_sRGB)), {20, 10});
    ASSERT_TRUE(resized);
    for (int x = 0; x < 20; ++x) {
        std::vector<double> p = testsupport::pixel(*resized, x, 5);
        if (p[3] > 0) {
            SCOPED_TRACE(x);
            EXPECT_GE(p[0], 250); // colour of the opaque part, not darkened by the clear part
        }
    }
}

TEST_F(ImageTest, PngLayoutFollowsTheSourceKind) {
    vips::VImage grey = ramp(16, 8, 1);
    vips::VImage grey16 =
        with_interpretation(grey.cast(VIPS_FORMAT_USHORT) * 257, VIPS_INTERPRETATION_GREY16)
            .cast(VIPS_FORMAT_USHORT);
    vips::VImage rgb = ramp(16, 8, 3);
    vips::VImage rgb16 = with_interpretation(
        (rgb.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT), VIPS_INTERPRETATION_RGB16);
    vips::VImage alpha = ramp(16, 8, 1); // translucent somewhere
    vips::VImage opaque = (alpha * 0 + 255).cast(VIPS_FORMAT_UCHAR);
    vips::VImage two_colours = with_interpretation(
        ((vips::VImage::xyz(16, 8)[0] > 7) * 200).cast(VIPS_FORMAT_UCHAR), VIPS_INTERPRETATION_B_W);
    two_colours =
        with_interpretation(vips::VImage::bandjoin({two_colours, two_colours * 0 + 30, two_colours})
                                .cast(VIPS_FORMAT_UCHAR),
                            VIPS_INTERPRETATION_sRGB);

    struct Case {
        const char* kind;
        std::string png;
        testsupport::PngFacts unchanged, resized, turned;
    } const cases[] = {
        {"grey 8", save(grey, ".png"), {8, 0}, {8, 0}, {8, 2}},
        {"grey 4", save(grey, ".png", opts()->set("bitdepth", 4)), {8, 0}, {8, 0}, {8, 2}},
        {"grey 16", save(grey16, ".png"), {16, 0}, {16, 0}, {8, 2}},
        {"grey alpha", save(grey.bandjoin(alpha), ".png"), {8, 6}, {8, 6}, {8, 6}},
        {"grey opaque alpha", save(grey.bandjoin(opaque), ".png"), {8, 2}, {8, 2}, {8, 2}},
        {"rgb 8", save(rgb, ".png"), {8, 2}, {8, 2}, {8, 2}},
        {"rgba 8", save(rgb.bandjoin(alpha), ".png"), {8, 6}, {8, 6}, {8, 6}},
        {"rgba 8 opaque", save(rgb.bandjoin(opaque), ".png"), {8, 2}, {8, 2}, {8, 2}},
        {"rgb 16", save(rgb16, ".png"), {16, 2}, {16, 2}, {8, 2}},
        {"rgba 16",
         save(with_interpretation(
                  rgb16.bandjoin((alpha.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT)),
                  VIPS_INTERPRETATION_RGB16),
              ".png"),
         {16, 6},
         {16, 6},
         {8, 6}},
        {"palette 1 bit",
         save(two_colours, ".png", opts()->set("palette", true)->set("bitdepth", 1)),
         {1, 3},
         {16, 2},
         {8, 2}},
        {"palette with alpha",
         save(two_colours.bandjoin(((two_colours[0] > 0) * 255).cast(VIPS_FORMAT_UCHAR)), ".png",
              opts()->set("palette", true)->set("dither", 0.0)),
         {8, 3},
         {16, 6},
         {8, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto decoded = image::decode_png(c.png);
        ASSERT_TRUE(decoded) << decoded.error().message;
        auto resized = image::resize(*decoded, {8, 4});
        auto turned = image::turn(*decoded, image::Turn::Rotate90);
        ASSERT_TRUE(resized && turned);
        struct Stage {
            const char* name;
            const image::Picture& picture;
            testsupport::PngFacts expected;
        } const stages[] = {{"unchanged", *decoded, c.unchanged},
                            {"resized", *resized, c.resized},
                            {"turned", *turned, c.turned}};
        for (const auto& stage : stages) {
            SCOPED_TRACE(stage.name);
            auto png = image::encode_png(stage.picture);
            ASSERT_TRUE(png) << png.error().message;
            EXPECT_EQ(png_facts(*png).bit_depth, stage.expected.bit_depth);
            EXPECT_EQ(png_facts(*png).colour_type, stage.expected.colour_type);
        }
    }
}

TEST_F(ImageTest, UnchangedPalettePngKeepsItsColours) {
    vips::VImage two = with_interpretation(
        vips::VImage::bandjoin({ramp(16, 8, 1) > 100, ramp(16, 8, 1) * 0 + 30, ramp(16, 8, 1)})
            .cast(VIPS_FORMAT_UCHAR),
        VIPS_INTERPRETATION_sRGB);
    auto decoded = image::decode_png(save(two, ".png", opts()->set("palette", true)));
    ASSERT_TRUE(decoded);
    auto png = image::encode_png(*decoded);
    ASSERT_TRUE(png);
    EXPECT_EQ(png_facts(*png).colour_type, 3);
    auto again = image::decode_png(*png);
    ASSERT_TRUE(again);
    EXPECT_EQ((testsupport::image_of(*decoded) - testsupport::image_of(*again)).abs().max(), 0);
}

TEST_F(ImageTest, JpegEncoderWritesBaseline420WithoutMetadata) {
    const std::string source = testsupport::jpeg_with_orientation(6);
    ASSERT_TRUE(testsupport::jpeg_facts(source).app1);
    auto colour = image::decode_jpeg(source);
    ASSERT_TRUE(colour);

    auto q75 = image::encode_jpeg(*colour);
    ASSERT_TRUE(q75);
    auto facts = testsupport::jpeg_facts(*q75);
    EXPECT_EQ(facts.sof, 0xC0); // baseline, not progressive
    EXPECT_EQ(facts.components, 3);
    EXPECT_EQ(facts.sampling, (std::vector<int>{0x22, 0x11, 0x11})); // 4:2:0
    EXPECT_FALSE(facts.app1);                                        // no EXIF written
    EXPECT_EQ(facts.first_luma_quant, 8); // 16 scaled to 50 % for quality 75

    auto q95 = image::encode_jpeg(*colour, 95);
    ASSERT_TRUE(q95);
    EXPECT_EQ(testsupport::jpeg_facts(*q95).first_luma_quant, 2); // scaled to 10 %

    auto grey = image::decode_jpeg(save(ramp(16, 16, 1), ".jpg"));
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->layout().bands, 1);
    EXPECT_EQ(testsupport::jpeg_facts(*image::encode_jpeg(*grey)).components, 1);
    auto turned_grey = image::turn(*grey, image::Turn::Rotate180);
    ASSERT_TRUE(turned_grey);
    EXPECT_EQ(testsupport::jpeg_facts(*image::encode_jpeg(*turned_grey)).components, 3);
}

TEST_F(ImageTest, EncoderFailuresAreErrorValues) {
    const image::Picture too_wide = testsupport::picture_of(
        (vips::VImage::black(70000, 1, opts()->set("bands", 3)) + 1).cast(VIPS_FORMAT_UCHAR));
    auto jpeg = image::encode_jpeg(too_wide);
    ASSERT_FALSE(jpeg);
    EXPECT_TRUE(jpeg.error().message.starts_with("jpeg: ")) << jpeg.error().message;

    const image::Picture empty;
    EXPECT_FALSE(image::encode_jpeg(empty));
    EXPECT_FALSE(image::encode_png(empty));
    EXPECT_FALSE(image::resize(empty, {1, 1}));
    EXPECT_FALSE(image::turn(empty, image::Turn::Rotate90));
}

TEST_F(ImageTest, CmykJpegDecodesToRgb) {
    vips::VImage c = ramp(16, 8, 1);
    vips::VImage cmyk = with_interpretation(vips::VImage::bandjoin({c, c * 0, c * 0 + 40, c * 0}),
                                            VIPS_INTERPRETATION_CMYK)
                            .cast(VIPS_FORMAT_UCHAR);
    const std::string jpeg = save(cmyk, ".jpg");
    ASSERT_EQ(vips::VImage::new_from_buffer(jpeg, "").bands(), 4);
    auto decoded = image::decode_jpeg(jpeg);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(decoded->layout().bands, 3);
    auto encoded = image::encode_jpeg(*decoded);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(testsupport::jpeg_facts(*encoded).components, 3);
}

TEST_F(ImageTest, DecodersRefuseDamagedWrongAndOversizedInput) {
    const std::string jpeg = save(testsupport::photo_like(64, 48), ".jpg");
    const std::string png = save(ramp(64, 48, 3), ".png");
    struct Case {
        const char* name;
        platform::Result<image::Picture> (*decode)(std::string_view, const image::DecodeOptions&);
        std::string bytes;
        std::uint64_t max_pixels;
        const char* error_part;
    } const cases[] = {
        {"truncated jpeg", image::decode_jpeg, jpeg.substr(0, jpeg.size() / 2),
         image::kDefaultMaxSourcePixels, "jpeg: "},
        {"truncated png", image::decode_png, png.substr(0, png.size() - 30),
         image::kDefaultMaxSourcePixels, "png: "},
        {"png as jpeg", image::decode_jpeg, png, image::kDefaultMaxSourcePixels, "not a JPEG"},
        {"jpeg as png", image::decode_png, jpeg, image::kDefaultMaxSourcePixels, "not a PNG"},
        {"empty", image::decode_any, "", image::kDefaultMaxSourcePixels, "unknown picture"},
        {"text", image::decode_any, "hello, world, not a picture at all",
         image::kDefaultMaxSourcePixels, "unknown picture"},
        {"over the pixel limit", image::decode_jpeg, jpeg, 64 * 48 - 1, "too large: 64x48"},
        {"png over the limit", image::decode_png, png, 100, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = c.decode(c.bytes, {.max_source_pixels = c.max_pixels});
        ASSERT_FALSE(decoded);
        EXPECT_NE(decoded.error().message.find(c.error_part), std::string::npos)
            << decoded.error().message;
    }
    EXPECT_TRUE(image::decode_jpeg(jpeg, {.max_source_pixels = 64 * 48}));
}

// A 2 x 2 24-bit BMP, bottom-up rows padded to 4 bytes.
std::string small_bmp() {
    std::string bmp(54 + 16, '\0');
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bmp[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<std::uint32_t>(bmp.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, 2);
    put32(22, 2);
    bmp[26] = 1;
    bmp[28] = 24;
    return bmp;
}

TEST_F(ImageTest, GeneralDecoderTakesOnlyTheKnownFormats) {
    vips::VImage source = ramp(20, 10, 3);
    struct Case {
        const char* name;
        std::string bytes;
        const char* error_part; // nullptr: accepted
    } const cases[] = {
        {"jpeg", save(source, ".jpg"), nullptr},
        {"png", save(source, ".png"), nullptr},
        {"gif", save(source, ".gif"), nullptr},
        {"tiff", save(source, ".tif"), nullptr},
        {"webp", save(source, ".webp"), "unsupported picture format: webp"},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\"/>",
         "picture format"}, // unknown where the library blocks its SVG loader as untrusted
        {"bmp", small_bmp(), "bmp: no decoder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = image::decode_any(c.bytes);
        auto size = image::read_size(c.bytes);
        if (c.error_part == nullptr) {
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(decoded->size(), (Size{20, 10}));
            ASSERT_TRUE(size) << size.error().message;
            EXPECT_EQ(*size, (Size{20, 10}));
        } else {
            ASSERT_FALSE(decoded);
            EXPECT_NE(decoded.error().message.find(c.error_part), std::string::npos)
                << decoded.error().message;
            EXPECT_FALSE(size);
        }
    }
}

TEST_F(ImageTest, VerifyDecodesGivesTheStoredSizeOnlyForWholePictures) {
    const vips::VImage photo = testsupport::photo_like(203, 97);
    const std::string jpeg = save(photo, ".jpg");
    const std::string progressive = save(photo, ".jpg", opts()->set("interlace", true));
    const std::string png = save(photo, ".png");
    const std::string gif = save(photo, ".gif");
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t max_pixels;
        const char* error_part; // nullptr: measured
    } const cases[] = {
        {"jpeg", jpeg, image::kDefaultMaxSourcePixels, nullptr},
        {"progressive jpeg", progressive, image::kDefaultMaxSourcePixels, nullptr},
        {"png", png, image::kDefaultMaxSourcePixels, nullptr},
        {"16-bit png", save(photo.cast(VIPS_FORMAT_USHORT) * 256, ".png"),
         image::kDefaultMaxSourcePixels, nullptr},
        {"gif", gif, image::kDefaultMaxSourcePixels, nullptr},
        {"tiff", save(photo, ".tif"), image::kDefaultMaxSourcePixels, nullptr},
        {"exactly at the pixel limit", jpeg, 203 * 97, nullptr},
        // Whole headers, missing pixels: the 1/8-scale decode still reads every scan.
        {"jpeg without its last tenth", jpeg.substr(0, jpeg.size() * 9 / 10),
         image::kDefaultMaxSourcePixels, "jpeg: "},
        {"progressive jpeg without its last scans",
         progressive.substr(0, progressive.size() * 8 / 10), image::kDefaultMaxSourcePixels,
         "jpeg: "},
        {"png without its end", png.substr(0, png.size() - 40), image::kDefaultMaxSourcePixels,
         "png: "},
        {"gif cut in half", gif.substr(0, gif.size() / 2), image::kDefaultMaxSourcePixels, "gif: "},
        {"webp", save(photo, ".webp"), image::kDefaultMaxSourcePixels,
         "unsupported picture format: webp"},
        {"bmp", small_bmp(), image::kDefaultMaxSourcePixels, "bmp: no decoder"},
        {"empty", "", image::kDefaultMaxSourcePixels, "unknown picture format"},
        {"over the pixel limit", jpeg, 203 * 97 - 1, "too large: 203x97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto size = image::verify_decodes(c.bytes, c.max_pixels);
        if (c.error_part == nullptr) {
            ASSERT_TRUE(size) << size.error().message;
            EXPECT_EQ(*size, (Size{203, 97}));
        } else {
            ASSERT_FALSE(size);
            EXPECT_NE(size.error().message.find(c.error_part), std::string::npos)
                << size.error().message;
        }
    }
}

// A JPEG under 8 pixels on a side must not be shrunk on load to an empty side: the loader's
// sanity check would abort the whole process.
TEST_F(ImageTest, TinyJpegsDecodeAtEveryTarget) {
    const Size sizes[] = {{1, 1}, {9, 7}, {7, 9}, {3, 40}, {16, 16}};
    for (Size size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const std::string jpeg = save(
            testsupport::photo_like(static_cast<int>(size.width), static_cast<int>(size.height)),
            ".jpg");
        auto verified = image::verify_decodes(jpeg, image::kDefaultMaxSourcePixels);
        ASSERT_TRUE(verified) << verified.error().message;
        EXPECT_EQ(*verified, size);
        for (Size target : {Size{1, 1}, Size{1, 0}, Size{0, 1}, size}) {
            auto decoded = image::decode_jpeg(jpeg, {.target = target});
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_GE(decoded->width(), std::max<std::int64_t>(target.width, 1));
            EXPECT_GE(decoded->height(), std::max<std::int64_t>(target.height, 1));
        }
    }
}

// libvips' threaded sinks now and then let the error of a JPEG cut short go unreported when it
// is read at a reduced scale; the decoders must report it every time, however many threads.
TEST_F(ImageTest, JpegCutShortIsAnErrorEveryTimeAtEveryScale) {
    const int threads_before = vips_concurrency_get();
    vips_concurrency_set(4);
    const std::string jpeg = save(testsupport::photo_like(203, 97), ".jpg");
    const std::string cut = jpeg.substr(0, jpeg.size() * 9 / 10);
    for (int attempt = 0; attempt < 25; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(image::verify_decodes(cut, image::kDefaultMaxSourcePixels));
        EXPECT_FALSE(image::decode_jpeg(cut, {.target = {20, 10}})); // 1/8 scale
        EXPECT_FALSE(image::decode_jpeg(cut));
    }
    vips_concurrency_set(threads_before);
}

TEST_F(ImageTest, ReadSizeNeedsOnlyTheHeader) {
    const std::string jpeg = save(testsupport::photo_like(300, 200), ".jpg");
    // Most of the pixel data cut off: the header still tells the size, a decode fails.
    const std::string head = jpeg.substr(0, jpeg.size() / 3);
    auto size = image::read_size(head);
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, (Size{300, 200}));
    EXPECT_FALSE(image::decode_jpeg(head));
}

// An output of our logger that keeps every line.
class KeepLines final : public platform::log::Output {
public:
    explicit KeepLines(std::vector<std::string>& lines) : lines_(lines) {}
    std::string_view name() const override { return "image-test"; }
    platform::Status write(const platform::log::Line& line) override {
        lines_.push_back(line.text);
        return {};
    }

private:
    std::vector<std::string>& lines_;
};

TEST_F(ImageTest, LibraryWarningsReachOurLog) {
    std::vector<std::string> lines;
    auto& logger = platform::log::logger();
    logger.clear_outputs();
    logger.add_output(std::make_unique<KeepLines>(lines));
    const int level = logger.level();
    logger.set_level(7);
    g_log("VIPS", G_LOG_LEVEL_WARNING, "%s", "a test warning");
    logger.flush();
    logger.clear_outputs();
    logger.set_level(level);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find("[W]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("libvips: a test warning"), std::string::npos) << lines[0];
}

} // namespace
