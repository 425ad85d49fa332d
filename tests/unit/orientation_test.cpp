/*
 * Checks that an orientation value read from picture bytes leads to the right turn, and that the
 * turned picture has its pixels in the right places. The pixel tests map small pictures through
 * upright(), the JPEG tests go through upright_job() and make_picture(), and the reading tests
 * feed damaged or unusual metadata to readOrientation(). The fixture replaces the outputs of the
 * shared logger with one that collects lines, so tests can also say which inputs are logged and
 * which stay silent.
 */
#include "service/thumbs/orientation.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/pipeline.h"
#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "support/pictures.h"

namespace {

using platform::image::Picture;
using platform::image::Size;

// Log output that appends each line to a vector owned by someone else. It keeps a reference, so
// the vector must outlive the output; the fixture ensures this by clearing the outputs in
// TearDown, before its own members are destroyed.
class KeepLines final : public platform::log::Output {
public:
    explicit KeepLines(std::vector<std::string>& lines) : lines_(lines) {}
    std::string_view name() const override { return "orientation-test"; }
    platform::Status write(const platform::log::Line& line) override {
        lines_.push_back(line.text);
        return {};
    }

private:
    std::vector<std::string>& lines_;
};

class OrientationTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    // The logger is shared by the whole process, so other outputs are dropped first and the former
    // level is saved before it is changed; TearDown puts the level back.
    void SetUp() override {
        auto& logger = platform::log::logger();
        logger.clear_outputs();
        logger.add_output(std::make_unique<KeepLines>(lines_));
        level_ = logger.level();
        logger.set_level(7);
    }
    // Flushes before the outputs are cleared, so that lines still on their way reach lines_ while
    // the KeepLines object exists.
    void TearDown() override {
        auto& logger = platform::log::logger();
        logger.flush();
        logger.clear_outputs();
        logger.set_level(level_);
        platform::image::finish_job();
    }
    // Flushes first so that lines logged just before the call are included, then returns a copy,
    // which later logging does not change.
    std::vector<std::string> lines() {
        platform::log::logger().flush();
        return lines_;
    }

private:
    std::vector<std::string> lines_;
    int level_ = 0;
};

// 3 x 2 RGB, every pixel its own colour: red = 10 u + 1, green = 10 v + 2.
Picture three_by_two() {
    std::vector<std::uint8_t> bytes;
    for (int v = 0; v < 2; ++v) {
        for (int u = 0; u < 3; ++u) {
            // Red tells the column and green the row, so a misplaced pixel shows where it came
            // from. The pixel at (2, 1) is 21, 12, 77.
            bytes.insert(bytes.end(), {static_cast<std::uint8_t>(10 * u + 1),
                                       static_cast<std::uint8_t>(10 * v + 2), 77});
        }
    }
    return testsupport::picture_of_bytes(3, 2, 3, bytes);
}

struct Point {
    int x, y;
};

// `picture` turned as the pipeline turns it for `orientation` (PictureJob::turn); the very
// picture when no turn is due.
platform::Result<Picture> upright(const Picture& picture, std::int64_t orientation) {
    // The turn is optional: a value for which orientation_turn gives nothing falls through to the
    // unchanged picture.
    if (auto how = service::orientation_turn(orientation)) {
        return platform::image::turn(picture, *how);
    }
    return picture;
}

platform::Result<Picture> turned(const Picture& picture, platform::image::Turn how) {
    return platform::image::turn(picture, how);
}

// A JPEG made at its stored size and turned upright by its own orientation, as thumbnails and
// the proxy make it.
platform::image::PictureJob upright_job(const std::string& jpeg) {
    platform::image::PictureJob job;
    job.source = platform::image::Format::Jpeg;
    // Asking for the stored size means no resize, so the only change of shape can come from the
    // turn.
    job.target = [](Size stored) -> std::optional<Size> { return stored; };
    job.turn = service::orientation_turn(service::readOrientation(jpeg));
    job.output = platform::image::Output::Jpeg;
    return job;
}

TEST_F(OrientationTest, EveryOrientationMovesEachPixelWhereItBelongs) {
    constexpr int W = 3;
    constexpr int H = 2;
    struct Case {
        std::int64_t orientation;
        Size size;
        // Maps a source position to its place in the turned picture. Orientations 5 to 8 swap the
        // axes, so there v feeds x and u feeds y. With orientation 6 the bottom-left source pixel
        // (0, 1) goes to (H - 1 - 1, 0) = (0, 0).
        std::function<Point(int, int)> destination; // of source pixel (u, v)
    } const cases[] = {
        {2,
         {3, 2},
         [](int u, int v) {
             return Point{W - 1 - u, v};
         }},
        {3,
         {3, 2},
         [](int u, int v) {
             return Point{W - 1 - u, H - 1 - v};
         }},
        {4,
         {3, 2},
         [](int u, int v) {
             return Point{u, H - 1 - v};
         }},
        {5,
         {2, 3},
         [](int u, int v) {
             return Point{v, u};
         }},
        {6,
         {2, 3},
         [](int u, int v) {
             return Point{H - 1 - v, u};
         }},
        {7,
         {2, 3},
         [](int u, int v) {
             return Point{H - 1 - v, W - 1 - u};
         }},
        {8,
         {2, 3},
         [](int u, int v) {
             return Point{v, W - 1 - u};
         }},
    };
    const Picture source = three_by_two();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        // This variable hides the function turned() inside the loop only; the checks after the
        // loop call the function.
        auto turned = upright(source, c.orientation);
        ASSERT_TRUE(turned) << turned.error().message;
        EXPECT_EQ(turned->size(), c.size);
        // The source has three bands. A turn adds an alpha band, which is why 255 is expected as
        // the fourth value of the pixels below.
        EXPECT_EQ(turned->layout().bands, 4);
        EXPECT_EQ(turned->layout().bits, 8);
        for (int v = 0; v < H; ++v) {
            for (int u = 0; u < W; ++u) {
                SCOPED_TRACE(testing::Message() << "source pixel " << u << "," << v);
                Point d = c.destination(u, v);
                EXPECT_EQ(testsupport::pixel(*turned, d.x, d.y),
                          (std::vector<double>{10.0 * u + 1, 10.0 * v + 2, 77, 255}));
            }
        }
    }
    // The named checks: 6 puts the top-left pixel at (1, 0) and the bottom-left at (0, 0);
    // 3 puts (2, 1) at (0, 0); 8 puts the top-right pixel (2, 0) at (0, 0).
    EXPECT_EQ(testsupport::pixel(*turned(source, platform::image::Turn::Rotate90), 1, 0)[0], 1);
    // Green 12 is 10 * 1 + 2, so this pixel came from row 1, and a quarter turn the other way
    // would not put it here.
    EXPECT_EQ(testsupport::pixel(*turned(source, platform::image::Turn::Rotate90), 0, 0)[1], 12);
    EXPECT_EQ(testsupport::pixel(*turned(source, platform::image::Turn::Rotate180), 0, 0),
              (std::vector<double>{21, 12, 77, 255}));
    EXPECT_EQ(testsupport::pixel(*turned(source, platform::image::Turn::Rotate270), 0, 0),
              (std::vector<double>{21, 2, 77, 255}));
}

TEST_F(OrientationTest, OtherValuesGiveTheVeryPictureBack) {
    const Picture source = three_by_two();
    // The values lie just outside the range 2 to 8 on both sides, below zero, and beyond 32 bits.
    for (std::int64_t orientation : {0LL, 1LL, 9LL, -1LL, -6LL, 1LL << 40}) {
        SCOPED_TRACE(orientation);
        auto same = upright(source, orientation);
        ASSERT_TRUE(same);
        // Stricter than equal pixels: the result has to be the same picture as the source, so no
        // needless turn may be made.
        EXPECT_TRUE(same->same_as(source));
    }
}

TEST_F(OrientationTest, TurnedPicturesAreEightBitRgba) {
    // One 16-bit grey pixel keeps its high byte and becomes opaque RGB.
    vips::VImage grey16 =
        (vips::VImage::black(1, 1) + 0x12ab)
            .cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16));
    // Dividing 0x12ab (4779) by 257 and rounding would give 19, or 0x13. The expected 0x12
    // therefore holds the conversion to dropping the low byte.
    const Picture one = testsupport::picture_of(grey16);
    for (std::int64_t orientation = 2; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        auto turned = upright(one, orientation);
        ASSERT_TRUE(turned);
        EXPECT_EQ(turned->size(), (Size{1, 1}));
        EXPECT_EQ(turned->layout().bits, 8);
        EXPECT_EQ(testsupport::pixel(*turned, 0, 0), (std::vector<double>{0x12, 0x12, 0x12, 255}));
    }
    // Alpha is kept.
    const Picture translucent = testsupport::picture_of_bytes(1, 1, 2, {200, 90});
    // The two bands are grey 200 and alpha 90. The grey is repeated into red, green and blue, and
    // the alpha stays 90 instead of becoming 255.
    EXPECT_EQ(testsupport::pixel(*turned(translucent, platform::image::Turn::Rotate90), 0, 0),
              (std::vector<double>{200, 200, 200, 90}));
}

TEST_F(OrientationTest, QuarterTurnAndBackRestoresThePixels) {
    const Picture source = three_by_two();
    auto there = upright(source, 6);
    ASSERT_TRUE(there);
    // Orientation 6 turns a quarter one way and 8 a quarter the other way, so together they must
    // cancel out. Comparing sizes first keeps the pixel loop inside the picture.
    auto back = upright(*there, 8);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), source.size());
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            std::vector<double> expected = testsupport::pixel(source, x, y);
            // The source has no alpha band, while both turns return one, so the expected pixel
            // needs an opaque alpha added.
            expected.push_back(255);
            EXPECT_EQ(testsupport::pixel(*back, x, y), expected);
        }
    }
}

TEST_F(OrientationTest, ReadsAndAppliesTheValueOfEachJpeg) {
    for (std::int64_t value = 1; value <= 8; ++value) {
        SCOPED_TRACE(value);
        const std::string jpeg = testsupport::jpeg_with_orientation(value); // 8 x 6 stored
        const std::int64_t orientation = service::readOrientation(jpeg);
        EXPECT_EQ(orientation, value);
        // Value 1 means already upright, so it must give no turn at all.
        EXPECT_EQ(service::orientation_turn(orientation).has_value(), value != 1);
        auto made = platform::image::make_picture(jpeg, upright_job(jpeg));
        ASSERT_TRUE(made) << made.error().error.message;
        EXPECT_EQ(made->stored, (Size{8, 6})); // the decoder itself turns nothing
        // From 5 upwards the turn swaps width and height: 8 x 6 stored becomes 6 x 8 made. Values
        // 1 to 4 keep the shape.
        EXPECT_EQ(made->made, (value >= 5 ? Size{6, 8} : Size{8, 6}));
    }
    // Reading valid metadata must log nothing, for none of the eight values.
    EXPECT_TRUE(lines().empty()) << testing::PrintToString(lines());
}

TEST_F(OrientationTest, ReadsTiffStructuredData) {
    // EXIF's own TIFF structure, and a TIFF file written by the image library.
    std::string block = testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6, true, true);
    // The first six bytes are the "Exif" marker with its two NULs; a TIFF structure begins after
    // them, and readOrientation has to take it without any JPEG around it.
    EXPECT_EQ(service::readOrientation(block.substr(6)), 6);
    vips::VImage image = vips::VImage::black(4, 3, vips::VImage::option()->set("bands", 3));
    // The copy gives an image of its own to put metadata on, as the library's images may be
    // shared.
    image = image.cast(VIPS_FORMAT_UCHAR).copy();
    image.set("orientation", 8);
    EXPECT_EQ(service::readOrientation(testsupport::save(image, ".tif")), 8);
    EXPECT_TRUE(lines().empty());
}

TEST_F(OrientationTest, UnusableDataGivesZeroWithTheRightLines) {
    vips::VImage plain = vips::VImage::black(8, 6, vips::VImage::option()->set("bands", 3));
    // Stripped of metadata, so that the EXIF data in the cases below is just what with_app1 adds.
    const std::string jpeg = testsupport::save(plain.cast(VIPS_FORMAT_UCHAR), ".jpg",
                                               vips::VImage::option()->set("strip", true));
    const std::string png = testsupport::save(plain.cast(VIPS_FORMAT_UCHAR), ".png");
    // The end of the logged line is compared character by character, so this text has to stay
    // exactly as it is.
    const std::string missing_line = "failed to get orientation, err: %!(EXTRA "
                                     "exif::TagNotPresent=exif: tag \"Orientation\" is not "
                                     "present)";
    struct Case {
        const char* name;
        // May contain NUL bytes. The damaged block is built with an explicit length of 12, because
        // without it the string would end after "Exif".
        std::string bytes;
        std::string line; // empty: nothing logged
    } const cases[] = {
        {"jpeg without exif", jpeg, ""},
        {"png", png, ""},
        {"empty", "", ""},
        {"damaged exif", testsupport::with_app1(jpeg, std::string("Exif\0\0II*\0\xff\xff", 12)),
         ""},
        {"tag missing",
         testsupport::with_app1(jpeg, testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6, false)),
         missing_line},
        {"ascii", testsupport::with_app1(jpeg, testsupport::exif_block(EXIF_FORMAT_ASCII, 1, 6)),
         "failed to convert type of orientation, err: cannot convert tag type 'ascii' into "
         "'int'"},
        {"rational",
         testsupport::with_app1(jpeg, testsupport::exif_block(EXIF_FORMAT_RATIONAL, 1, 6)),
         "failed to convert type of orientation, err: cannot convert tag type 'rational' into "
         "'int'"},
        {"short without value",
         testsupport::with_app1(jpeg, testsupport::exif_block(EXIF_FORMAT_SHORT, 0, 6)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The lines of earlier cases stay in the fixture, so each case compares against the count
        // it started with.
        std::size_t before = lines().size();
        // Zero is the answer for each kind of unusable data; only the log tells the kinds apart.
        EXPECT_EQ(service::readOrientation(c.bytes), 0);
        std::vector<std::string> now = lines();
        if (c.line.empty()) {
            EXPECT_EQ(now.size(), before);
        } else {
            ASSERT_EQ(now.size(), before + 1);
            EXPECT_NE(now.back().find("[E]"), std::string::npos) << now.back();
            // Only the end is compared, since the logger puts its own prefix before the message;
            // the check above looks for the error level in it.
            EXPECT_TRUE(std::string_view(now.back()).ends_with(c.line + "\n")) << now.back();
        }
    }
}

TEST_F(OrientationTest, ATurnedJpegIsStoredWithoutItsOrientation) {
    const std::string source = testsupport::jpeg_with_orientation(6);
    // The source is stored as 8 x 6 with orientation 6. The pixels are turned to 6 x 8, so an
    // orientation left in the output would make viewers turn the picture a second time.
    auto made = platform::image::make_picture(source, upright_job(source));
    ASSERT_TRUE(made) << made.error().error.message;
    // No EXIF at all, so viewers turn nothing.
    EXPECT_EQ(service::readOrientation(*made->bytes), 0);
    EXPECT_EQ(testsupport::size_of(*made->bytes), (Size{6, 8}));
}

} // namespace
