/*
 * Runs whole pictures through make_picture and checks what comes out: size, format, bit depth,
 * closeness of pixels, frames, and the stage and message of each refusal. Most tests draw a
 * source, save it in memory, describe the wanted result in a PictureJob built by a small helper,
 * and decode the bytes that come back. A job's target function receives the stored size and
 * answers with a size to make, or with nothing when the picture is only to be checked. The last
 * tests use WorkGate directly, which limits how many pictures are worked on at once and how much
 * memory they hold.
 */
#include "platform/image/pipeline.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "platform/image/work_gate.h"
#include "support/pictures.h"

namespace {

namespace image = platform::image;
using image::Size;
using testsupport::save;

// `photo` as 16-bit RGB.
vips::VImage sixteen_bit(const vips::VImage& photo) {
    // Multiplying by 257 spreads 8 bits over the full 16-bit range: 0 stays 0 and 255 becomes
    // 65535. The arithmetic changes the number format, so the result has to be cast back before it
    // is labelled as RGB16.
    return (photo.cast(VIPS_FORMAT_USHORT) * 257)
        .cast(VIPS_FORMAT_USHORT)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

vips::VOption* opts() {
    return vips::VImage::option();
}

// TearDown calls finish_job after each test, also after one that stopped at a failed ASSERT.
class PipelineTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    void TearDown() override { image::finish_job(); }
};

image::PictureJob width_job(image::Format format, std::int64_t width,
                            image::Output output = image::Output::Jpeg) {
    image::PictureJob job;
    job.source = format;
    // The width is captured by value because the job is returned and outlives this function's
    // parameters.
    job.target = [width](Size stored) -> std::optional<Size> {
        // A width equal to or above the stored one asks for no reduction, so nothing is made: for
        // a picture 1000 wide, 1000 gives nullopt and 999 gives a size.
        if (width >= stored.width) {
            return std::nullopt;
        }
        // The zero leaves the height to follow from the width: 1000 x 600 at width 300 gives 300 x
        // 180.
        return image::fit_size(stored, {width, 0});
    };
    job.output = output;
    return job;
}

vips::VImage decoded(const std::string& bytes) {
    // The library decodes lazily and takes no copy of the buffer, so the bytes must outlive the
    // image returned here.
    return vips::VImage::new_from_buffer(bytes, "");
}

// What comes out: sizes by the 0.7 rule, turned after the reduce, encoded in the asked format;
// nothing made when the width asks for no reduction, but the picture still checked whole.
TEST_F(PipelineTest, MakesTheAskedSizeTurnedAndEncoded) {
    const vips::VImage photo = testsupport::photo_like(1000, 600);
    const std::string jpeg = save(photo, ".jpg");
    const std::string png = save(photo, ".png");
    const std::string png16 = save(sixteen_bit(photo), ".png");
    struct Case {
        const char* name;
        // A reference to one of the strings above, which live until the test ends; the cases share
        // them without copying.
        const std::string& bytes;
        image::Format format;
        image::Output output;
        std::int64_t width;
        std::optional<image::Turn> turn;
        Size made; // {0, 0}: nothing made
        // Compared only for PNG output; the JPEG cases leave it at 0.
        int png_bits;
    } const cases[] = {
        {"jpeg to 300", jpeg, image::Format::Jpeg, image::Output::Jpeg, 300, {}, {300, 180}, 0},
        {"jpeg to 300 turned",
         jpeg,
         image::Format::Jpeg,
         image::Output::Jpeg,
         300,
         image::Turn::Rotate90,
         {180, 300},
         0},
        {"jpeg not narrower", jpeg, image::Format::Jpeg, image::Output::Jpeg, 1000, {}, {}, 0},
        {"png to 333", png, image::Format::Png, image::Output::Png, 333, {}, {333, 200}, 8},
        {"16-bit png stays 16-bit",
         png16,
         image::Format::Png,
         image::Output::Png,
         100,
         {},
         {100, 60},
         16},
        {"16-bit png turned is 8-bit",
         png16,
         image::Format::Png,
         image::Output::Png,
         100,
         image::Turn::Rotate270,
         {60, 100},
         8},
        {"any takes a png", png, image::Format::Any, image::Output::Jpeg, 50, {}, {50, 30}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image::PictureJob job = width_job(c.format, c.width, c.output);
        // width_job sets no turn, so the case adds its own. The turn comes after the reduce: 1000
        // x 600 goes to 300 x 180 and then to 180 x 300.
        job.turn = c.turn;
        auto made = image::make_picture(c.bytes, job);
        ASSERT_TRUE(made) << made.error().error.message;
        EXPECT_EQ(made->stored, (Size{1000, 600}));
        // An empty size marks a case in which only the check ran. The stored size is still
        // reported then, but there are no bytes to decode.
        if (c.made == Size{}) {
            EXPECT_FALSE(made->bytes);
            continue;
        }
        ASSERT_TRUE(made->bytes);
        EXPECT_EQ(made->made, c.made);
        const vips::VImage out = decoded(*made->bytes);
        EXPECT_EQ(out.width(), c.made.width);
        EXPECT_EQ(out.height(), c.made.height);
        if (c.output == image::Output::Jpeg) {
            const auto facts = testsupport::jpeg_facts(*made->bytes);
            // 0xC0 is the marker of a baseline JPEG frame; a progressive one would have 0xC2.
            EXPECT_EQ(facts.sof, 0xC0);
            EXPECT_FALSE(facts.app1);
        } else {
            EXPECT_EQ(testsupport::png_facts(*made->bytes).bit_depth, c.png_bits);
        }
    }
}

// Shrink-on-load and the streaming reduce stay within 2.0 of a full decode resampled with
// Lanczos-3 by the library directly.
TEST_F(PipelineTest, ShrinkOnLoadStaysCloseToAFullDecode) {
    const vips::VImage photo = testsupport::photo_like(3000, 2000);
    const std::string jpeg = save(photo, ".jpg", opts()->set("Q", 92));
    // PNG output is lossless, so the difference measured below comes from decoding and resampling
    // and not from a second JPEG encoding.
    auto made = image::make_picture(jpeg, width_job(image::Format::Jpeg, 300, image::Output::Png));
    ASSERT_TRUE(made) << made.error().error.message;
    const vips::VImage fast = decoded(*made->bytes);
    const vips::VImage full = decoded(jpeg);
    // A gap of 0 turns off the library's quick box shrink before the kernel, so the reference is
    // filtered by Lanczos-3 over the whole factor of ten.
    const vips::VImage reference =
        full.resize(0.1, opts()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    ASSERT_EQ(fast.width(), reference.width());
    ASSERT_EQ(fast.height(), reference.height());
    const vips::VImage difference =
        (fast.cast(VIPS_FORMAT_FLOAT) - reference.cast(VIPS_FORMAT_FLOAT)).abs();
    for (int band = 0; band < 3; ++band) {
        SCOPED_TRACE(band);
        // The bound is on the mean difference of a band, so single pixels at sharp edges may
        // differ by more.
        EXPECT_LE(difference[band].avg(), 2.0);
    }
}

// A source over 64 MiB decoded is box-shrunk a few lines at a time before the resampler sees it;
// the result stays within 2.0 of the library's own resize, colour weighted by alpha.
TEST_F(PipelineTest, BigSourcesAreShrunkInStripsAndStayClose) {
    // Four bands of 6000 x 3000 make 72,000,000 bytes, just over 64 MiB (67,108,864). Three bands
    // would make 54,000,000 and miss the path under test, so neither the size nor the alpha band
    // can be cut down freely.
    const vips::VImage xy = vips::VImage::xyz(6000, 3000);
    // Band 0 of xyz holds the x position, so alpha rises from 0 at the left edge to nearly 255 at
    // the right, and the filter meets many degrees of translucency.
    const vips::VImage alpha = ((xy[0] / 6000.0) * 255).cast(VIPS_FORMAT_UCHAR);
    const vips::VImage rgba = testsupport::photo_like(6000, 3000)
                                  .bandjoin(alpha)
                                  .copy(opts()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string png = save(rgba, ".png", opts()->set("compression", 1));
    auto made = image::make_picture(png, width_job(image::Format::Png, 300, image::Output::Png));
    ASSERT_TRUE(made) << made.error().error.message;
    const vips::VImage out = decoded(*made->bytes);
    // 6000 * 0.05 is 300, the width asked for above, and the height is 150. The sizes are checked
    // before the images are subtracted.
    const vips::VImage reference =
        decoded(png).resize(0.05, opts()->set("kernel", VIPS_KERNEL_LANCZOS3));
    ASSERT_EQ(out.width(), 300);
    ASSERT_EQ(out.height(), reference.height());
    ASSERT_EQ(out.bands(), 4);
    // Compared as seen: colour weighted by its alpha (near-clear pixels may drift in colour).
    const vips::VImage difference = (out.premultiply() - reference.premultiply()).abs();
    for (int band = 0; band < 4; ++band) {
        SCOPED_TRACE(band);
        EXPECT_LE(difference[band].avg(), 2.0);
    }
}

// The header of a JPEG patched to say 16383 x 16383 over 1000 x 600 data; the decoder runs out
// of data long before the end.
std::string with_huge_frame_header(std::string jpeg) {
    // The search starts after the two bytes that open the file. It finds only a baseline frame
    // header; without one, as in a progressive file, the result is an empty string.
    const auto sof = jpeg.find("\xFF\xC0", 2);
    if (sof == std::string::npos) {
        return {};
    }
    // After the two marker bytes come two of length and one of precision, so the height starts at
    // offset 5 and the width at offset 7. Both are stored high byte first: 0x3F, 0xFF is 16383.
    for (std::size_t at : {sof + 5, sof + 7}) {
        jpeg[at] = '\x3F';
        jpeg[at + 1] = '\xFF';
    }
    return jpeg;
}

// Damage is an error on every path, every time, however many threads the library uses:
// never a grey-filled picture.
TEST_F(PipelineTest, DamagedPicturesAreErrorsAtEveryScale) {
    // The thread count belongs to the whole library, so the former value is kept and set again
    // after the loops.
    const int threads_before = vips_concurrency_get();
    vips_concurrency_set(4);
    const vips::VImage photo = testsupport::photo_like(1000, 600);
    const std::string jpeg = save(photo, ".jpg");
    const std::string progressive = save(photo, ".jpg", opts()->set("interlace", true));
    const std::string png = save(photo, ".png");
    struct Case {
        const char* name;
        std::string bytes;
        image::Format format;
    } const cases[] = {
        {"jpeg cut short", jpeg.substr(0, jpeg.size() * 9 / 10), image::Format::Jpeg},
        {"progressive jpeg without its last scans",
         progressive.substr(0, progressive.size() * 8 / 10), image::Format::Jpeg},
        {"png without its end", png.substr(0, png.size() - 40), image::Format::Png},
        {"frame header bigger than the data", with_huge_frame_header(jpeg), image::Format::Jpeg},
        {"png bytes named jpeg", png, image::Format::Jpeg},
        {"empty", "", image::Format::Any},
    };
    // For the pictures 1000 wide, 10 to 999 ask for reductions of very different strength and 5000
    // asks for none, so damage must also be found when nothing is made. The 0 is not passed on as
    // a width: the loop replaces it with a job at the stored size.
    const std::int64_t widths[] = {10, 125, 300, 999, 5000, 0};
    // Repeated because several threads are at work, and an error that shows only in some runs
    // could slip through a single one.
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (const auto& c : cases) {
            for (std::int64_t width : widths) {
                SCOPED_TRACE(testing::Message() << c.name << " to " << width << ", " << attempt);
                image::PictureJob job = width_job(c.format, width);
                if (width == 0) {
                    job.target = [](Size stored) -> std::optional<Size> { return stored; };
                }
                auto made = image::make_picture(c.bytes, job);
                ASSERT_FALSE(made);
                // The stage matters as well as the failure: damage has to be reported as a
                // decoding error, not as one of resizing or admission.
                EXPECT_EQ(made.error().stage, image::Stage::Decode);
            }
        }
    }
    vips_concurrency_set(threads_before);
}

TEST_F(PipelineTest, HeldMemoryIsAdmittedAgainstTheBudget) {
    const vips::VImage photo = testsupport::photo_like(1200, 1000);
    const std::string baseline = save(photo, ".jpg");
    const std::string progressive = save(photo, ".jpg", opts()->set("interlace", true));
    const std::string interlaced_png = save(photo, ".png", opts()->set("interlace", true));
    // 4 MiB in all: the small pool (1 MiB) and the big one (3 MiB). A progressive 1200 x 1000
    // 4:2:0 JPEG holds 3.6 MB of coefficients, the interlaced PNG 3.6 MB of pixels.
    image::WorkGate gate({.slots = 2, .memory_budget = 4ULL << 20U});
    struct Case {
        const char* name;
        const std::string& bytes;
        // The refused pictures would fit the whole 4 MiB (4,194,304 bytes) but not the big pool of
        // 3 MiB (3,145,728). For the JPEG, 1,200,000 pixels times 1.5 samples times 2 bytes is
        // about 3.6 million; for the PNG it is 1,200,000 times 3 bytes.
        bool fits;
    } const cases[] = {
        {"baseline jpeg streams", baseline, true},
        {"progressive jpeg holds its coefficients", progressive, false},
        {"interlaced png holds its pixels", interlaced_png, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image::PictureJob job = width_job(image::Format::Any, 100);
        // The job holds a plain pointer, so the gate has to outlive the call to make_picture.
        job.gate = &gate;
        auto made = image::make_picture(c.bytes, job);
        if (c.fits) {
            ASSERT_TRUE(made) << made.error().error.message;
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().stage, image::Stage::Admit);
            // The refusal has to name the setting that would allow the picture, so that whoever
            // reads it knows what to change.
            EXPECT_NE(made.error().error.message.find("image_memory_mb"), std::string::npos)
                << made.error().error.message;
        }
        // Checked after success and refusal alike: a picture that keeps its share of the budget
        // would leave less for the next case.
        EXPECT_EQ(gate.held_now(), 0U);
    }
    // With room enough it is made, and the budget comes back.
    image::WorkGate roomy({.slots = 2, .memory_budget = 64ULL << 20U});
    image::PictureJob job = width_job(image::Format::Jpeg, 100);
    job.gate = &roomy;
    auto made = image::make_picture(progressive, job);
    ASSERT_TRUE(made) << made.error().error.message;
    EXPECT_EQ(roomy.held_now(), 0U);
}

TEST_F(PipelineTest, AnAskerThatHasGoneStopsTheWork) {
    const std::string jpeg = save(testsupport::photo_like(400, 300), ".jpg");
    image::PictureJob job = width_job(image::Format::Jpeg, 100);
    // Reports at once that the asker is gone, so the work must end at admission, before the
    // picture is decoded.
    job.cancelled = [] { return true; };
    auto made = image::make_picture(jpeg, job);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().stage, image::Stage::Admit);
}

vips::VImage with_interpretation(const vips::VImage& image, VipsInterpretation interpretation) {
    return image.copy(opts()->set("interpretation", interpretation));
}

// A horizontal ramp of `bands` 8-bit bands.
vips::VImage ramp(int width, int height, int bands) {
    // The step is 255 / width, so the last column stays below 255. At width 16 the step is 15.9375
    // and the values run 0, 15, 31 and so on up to 239.
    vips::VImage x =
        (vips::VImage::xyz(width, height)[0] * (255.0 / width)).cast(VIPS_FORMAT_UCHAR);
    // The same ramp in each band, so three bands show greys running from dark to light.
    std::vector<vips::VImage> all(static_cast<std::size_t>(bands), x);
    return with_interpretation(vips::VImage::bandjoin(all),
                               bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
}

// A job that makes `target` exactly, or the stored size when `target` is {0, 0}; with
// `check_only`, one that makes nothing and only checks that the picture decodes whole.
image::PictureJob sized_job(image::Format format, Size target,
                            image::Output output = image::Output::Png, bool check_only = false) {
    image::PictureJob job;
    job.source = format;
    job.output = output;
    // Both values are captured by copy, as the job outlives this call. check_only is tested first,
    // so it wins over any target given.
    job.target = [target, check_only](Size stored) -> std::optional<Size> {
        if (check_only) {
            return std::nullopt;
        }
        return target == Size{} ? stored : target;
    };
    return job;
}

image::PictureJob check_job(image::Format format, std::uint64_t max_pixels) {
    // The target passed here has no effect, since a job that only checks answers nullopt before
    // looking at it.
    image::PictureJob job = sized_job(format, {}, image::Output::Png, true);
    job.max_source_pixels = max_pixels;
    return job;
}

// The size asked for is the size made, pixels unchanged when it is the stored size; a size out of
// range is refused before anything is decoded.
TEST_F(PipelineTest, MadeSizeIsExactlyTheTarget) {
    const vips::VImage source = ramp(640, 480, 3);
    const std::string png = save(source, ".png");
    // The sizes shrink both axes, shrink to a single pixel, widen by one column, or enlarge one
    // axis while shrinking the other. The aspect ratio is not kept, because the target is taken
    // literally.
    for (Size target : {Size{267, 200}, Size{1, 1}, Size{641, 480}, Size{1280, 37}, Size{3, 999}}) {
        SCOPED_TRACE(testing::Message() << target.width << "x" << target.height);
        auto made = image::make_picture(png, sized_job(image::Format::Png, target));
        ASSERT_TRUE(made) << made.error().error.message;
        EXPECT_EQ(made->made, target);
        EXPECT_EQ(testsupport::png_facts(*made->bytes).bit_depth, 8);
        EXPECT_EQ(decoded(*made->bytes).width(), target.width);
    }
    auto same = image::make_picture(png, sized_job(image::Format::Png, {}));
    ASSERT_TRUE(same) << same.error().error.message;
    // The maximum over all pixels and bands has to be 0: PNG is lossless and no resize is due, so
    // nothing may change.
    EXPECT_EQ((decoded(*same->bytes) - source).abs().max(), 0);

    // A zero side, a negative side and an area of 10,000,000,000 pixels. They are refused at the
    // Resize stage, although the source itself is a good picture.
    for (Size bad : {Size{0, 10}, Size{10, -1}, Size{100000, 100000}}) {
        auto refused = image::make_picture(png, sized_job(image::Format::Png, bad));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().stage, image::Stage::Resize);
        EXPECT_NE(refused.error().error.message.find("out of range"), std::string::npos);
    }
}

// 8-bit shrinks give the library's own Lanczos-3 resize, sizes exactly and pixels within
// rounding, whatever the factors (one axis unchanged included).
TEST_F(PipelineTest, EightBitShrinksMatchTheLibrarysResize) {
    struct Case {
        int bands;
        Size source;
        Size target;
    };
    // Two cases leave one axis alone (999 x 600 and 1000 x 17, from 1000 x 600). The others mix
    // mild and strong factors; 4000 to 7 is the strongest across.
    const Case kCases[] = {
        {3, {1000, 600}, {334, 200}}, {3, {1000, 600}, {333, 199}}, {3, {500, 375}, {267, 200}},
        {3, {1000, 600}, {999, 600}}, {3, {1000, 600}, {1000, 17}}, {1, {640, 480}, {3, 479}},
        {3, {101, 7}, {1, 1}},        {1, {4000, 30}, {7, 29}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message()
                     << c.bands << " bands " << c.source.width << "x" << c.source.height << " to "
                     << c.target.width << "x" << c.target.height);
        // copy_memory renders the pixels once, and both the saved PNG and the reference resize
        // then read that same result.
        vips::VImage source = testsupport::photo_like(static_cast<int>(c.source.width),
                                                      static_cast<int>(c.source.height))
                                  .extract_band(0, opts()->set("n", c.bands))
                                  .copy_memory();
        if (c.bands == 1) {
            source = with_interpretation(source, VIPS_INTERPRETATION_B_W);
        }
        auto made =
            image::make_picture(save(source, ".png"), sized_job(image::Format::Png, c.target));
        ASSERT_TRUE(made) << made.error().error.message;
        ASSERT_EQ(made->made, c.target);
        // The axes get separate scales because the targets do not keep the aspect ratio: 1000 x
        // 600 to 334 x 200 uses 0.334 across and 0.3333 down.
        vips::VImage reference =
            source.resize(static_cast<double>(c.target.width) / static_cast<double>(c.source.width),
                          opts()
                              ->set("vscale", static_cast<double>(c.target.height) /
                                                  static_cast<double>(c.source.height))
                              ->set("kernel", VIPS_KERNEL_LANCZOS3));
        vips::VImage difference =
            (decoded(*made->bytes).cast(VIPS_FORMAT_INT) - reference.cast(VIPS_FORMAT_INT)).abs();
        // This limits the largest difference, not the mean, so a single pixel off by 2 fails the
        // case.
        EXPECT_LE(difference.max(), 1.0);
    }
}

TEST_F(PipelineTest, ResizeKeepsTranslucentEdgesFromTurningDark) {
    // Clear black beside opaque white: premultiplied filtering keeps the white edge white.
    vips::VImage white = vips::VImage::black(40, 40, opts()->set("bands", 4)) + 255;
    // The left half is zero in all four bands, alpha included, and the right half is 255. Shrunk
    // from 80 to 20 columns, the edge at x = 40 falls at x = 10, where the filter mixes both
    // halves.
    vips::VImage left = vips::VImage::black(80, 40, opts()->set("bands", 4))
                            .insert(white, 40, 0)
                            .cast(VIPS_FORMAT_UCHAR);
    auto made =
        image::make_picture(save(with_interpretation(left, VIPS_INTERPRETATION_sRGB), ".png"),
                            sized_job(image::Format::Png, {20, 10}));
    ASSERT_TRUE(made) << made.error().error.message;
    const vips::VImage out = decoded(*made->bytes);
    ASSERT_EQ(out.bands(), 4);
    for (int x = 0; x < 20; ++x) {
        std::vector<double> p = out.getpoint(x, 5);
        // A wholly clear pixel has no colour that can be seen, so only pixels with some alpha are
        // held to staying white.
        if (p[3] > 0) {
            SCOPED_TRACE(x);
            EXPECT_GE(p[0], 250); // colour of the opaque part, not darkened by the clear part
        }
    }
}

// The PNG a source becomes, kept as it is, resized, or turned.
TEST_F(PipelineTest, PngLayoutFollowsTheSourceKind) {
    vips::VImage grey = ramp(16, 8, 1);
    vips::VImage grey16 =
        with_interpretation(grey.cast(VIPS_FORMAT_USHORT) * 257, VIPS_INTERPRETATION_GREY16)
            .cast(VIPS_FORMAT_USHORT);
    vips::VImage rgb = ramp(16, 8, 3);
    vips::VImage rgb16 = with_interpretation(
        (rgb.cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT), VIPS_INTERPRETATION_RGB16);
    vips::VImage alpha = ramp(16, 8, 1); // translucent somewhere
    // Multiplying by 0 and adding 255 gives a band of the right size with full alpha everywhere,
    // used to see whether a useless alpha is dropped.
    vips::VImage opaque = (alpha * 0 + 255).cast(VIPS_FORMAT_UCHAR);
    // The comparison gives 255 where it holds, so times 200 exceeds 8 bits and the cast clips it
    // to 255. The band is 0 for x up to 7 and 255 from 8 on.
    vips::VImage two_colours = with_interpretation(
        ((vips::VImage::xyz(16, 8)[0] > 7) * 200).cast(VIPS_FORMAT_UCHAR), VIPS_INTERPRETATION_B_W);
    // Green is a constant 30 and red equals blue, so the picture has exactly two colours, (0, 30,
    // 0) and (255, 30, 255), and fits a palette of 1 bit.
    two_colours =
        with_interpretation(vips::VImage::bandjoin({two_colours, two_colours * 0 + 30, two_colours})
                                .cast(VIPS_FORMAT_UCHAR),
                            VIPS_INTERPRETATION_sRGB);

    struct Case {
        const char* kind;
        std::string png;
        // Each pair is bit depth and PNG colour type: 0 grey, 2 RGB, 3 palette, 6 RGBA. The table
        // expects 4-bit grey to widen to 8, grey with alpha to become RGBA, and an alpha that is
        // opaque throughout to be dropped. A resized palette picture becomes 16-bit colour, and a
        // turned picture is 8-bit RGB or RGBA whatever the source was.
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
        // Starts from the job at the stored size, so the turn is the only thing that differs from
        // the unchanged way.
        image::PictureJob turned = sized_job(image::Format::Png, {});
        turned.turn = image::Turn::Rotate90;
        struct Way {
            const char* name;
            image::PictureJob job;
            testsupport::PngFacts expected;
        } const ways[] = {{"unchanged", sized_job(image::Format::Png, {}), c.unchanged},
                          {"resized", sized_job(image::Format::Png, {8, 4}), c.resized},
                          {"turned", turned, c.turned}};
        for (const auto& way : ways) {
            SCOPED_TRACE(way.name);
            auto made = image::make_picture(c.png, way.job);
            ASSERT_TRUE(made) << made.error().error.message;
            EXPECT_EQ(testsupport::png_facts(*made->bytes).bit_depth, way.expected.bit_depth);
            EXPECT_EQ(testsupport::png_facts(*made->bytes).colour_type, way.expected.colour_type);
        }
    }
}

TEST_F(PipelineTest, UnchangedPalettePngKeepsItsColours) {
    vips::VImage two = with_interpretation(
        vips::VImage::bandjoin({ramp(16, 8, 1) > 100, ramp(16, 8, 1) * 0 + 30, ramp(16, 8, 1)})
            .cast(VIPS_FORMAT_UCHAR),
        VIPS_INTERPRETATION_sRGB);
    // The third band takes 16 values, one for each column, so the picture has at most 16 colours
    // and fits a palette easily.
    const std::string source = save(two, ".png", opts()->set("palette", true));
    auto made = image::make_picture(source, sized_job(image::Format::Png, {}));
    ASSERT_TRUE(made) << made.error().error.message;
    EXPECT_EQ(testsupport::png_facts(*made->bytes).colour_type, 3);
    // Compared with the decoded source and not with the image it was saved from, so a change made
    // by the first save does not count.
    EXPECT_EQ((decoded(source) - decoded(*made->bytes)).abs().max(), 0);
}

TEST_F(PipelineTest, JpegOutputIsBaseline420WithoutMetadata) {
    const std::string source = testsupport::jpeg_with_orientation(6);
    // Confirms that the source has EXIF data; without it, finding none in the output would prove
    // nothing.
    ASSERT_TRUE(testsupport::jpeg_facts(source).app1);
    image::PictureJob job = sized_job(image::Format::Jpeg, {}, image::Output::Jpeg);
    auto q75 = image::make_picture(source, job);
    ASSERT_TRUE(q75) << q75.error().error.message;
    auto facts = testsupport::jpeg_facts(*q75->bytes);
    EXPECT_EQ(facts.sof, 0xC0); // baseline, not progressive
    EXPECT_EQ(facts.components, 3);
    // In each number the high digit is the horizontal and the low digit the vertical sampling
    // factor. Luma has twice the factor of both chroma components on both axes.
    EXPECT_EQ(facts.sampling, (std::vector<int>{0x22, 0x11, 0x11})); // 4:2:0
    EXPECT_FALSE(facts.app1);                                        // no EXIF written
    EXPECT_EQ(facts.first_luma_quant, 8); // 16 scaled to 50 % for quality 75

    // From quality 50 upwards the table is scaled by 200 - 2 * quality percent: 50 % at 75 and 10
    // % at 95. The first entry, 16, becomes 1.6, which rounds to 2.
    job.quality = 95;
    auto q95 = image::make_picture(source, job);
    ASSERT_TRUE(q95) << q95.error().error.message;
    EXPECT_EQ(testsupport::jpeg_facts(*q95->bytes).first_luma_quant, 2); // scaled to 10 %

    // Grey stays one component, unless turned (turns give RGBA).
    const std::string grey = save(ramp(16, 16, 1), ".jpg");
    auto kept = image::make_picture(grey, sized_job(image::Format::Jpeg, {}, image::Output::Jpeg));
    ASSERT_TRUE(kept) << kept.error().error.message;
    EXPECT_EQ(testsupport::jpeg_facts(*kept->bytes).components, 1);
    image::PictureJob turn = sized_job(image::Format::Jpeg, {}, image::Output::Jpeg);
    turn.turn = image::Turn::Rotate180;
    auto turned = image::make_picture(grey, turn);
    ASSERT_TRUE(turned) << turned.error().error.message;
    // JPEG has no alpha, so the RGBA picture that a turn gives is written with three components.
    EXPECT_EQ(testsupport::jpeg_facts(*turned->bytes).components, 3);
}

TEST_F(PipelineTest, CmykJpegComesOutRgb) {
    // Cyan rising left to right, a little yellow: no red at the left edge once converted.
    vips::VImage c = ramp(16, 8, 1);
    // The bands are cyan, magenta, yellow and black. The arithmetic on some of them widens the
    // number format, hence the cast of the whole picture back to 8 bits.
    vips::VImage cmyk = with_interpretation(vips::VImage::bandjoin({c, c * 0, c * 0 + 40, c * 0}),
                                            VIPS_INTERPRETATION_CMYK)
                            .cast(VIPS_FORMAT_UCHAR);
    const std::string jpeg = save(cmyk, ".jpg");
    // Confirms that the saved file really has four components, so that the conversion to RGB is
    // put to work.
    ASSERT_EQ(decoded(jpeg).bands(), 4);
    auto png = image::make_picture(jpeg, sized_job(image::Format::Jpeg, {}));
    ASSERT_TRUE(png) << png.error().error.message;
    EXPECT_EQ(testsupport::png_facts(*png->bytes).colour_type, 2); // RGB, no alpha band
    // Both points lie in a middle row, at the first and last column, where the cyan ramp is at its
    // lowest (0) and its highest (239).
    const std::vector<double> left = decoded(*png->bytes).getpoint(0, 4);
    const std::vector<double> right = decoded(*png->bytes).getpoint(15, 4);
    EXPECT_GT(left[0], 200);           // no cyan: red stays
    EXPECT_LT(right[0], left[0] - 80); // cyan takes red away
    // Yellow ink absorbs blue, so at the left edge blue must lie below red even though there is no
    // cyan.
    EXPECT_LT(left[2], left[0]);       // the yellow
    auto jpeg_out =
        image::make_picture(jpeg, sized_job(image::Format::Jpeg, {}, image::Output::Jpeg));
    ASSERT_TRUE(jpeg_out) << jpeg_out.error().error.message;
    EXPECT_EQ(testsupport::jpeg_facts(*jpeg_out->bytes).components, 3);
}

TEST_F(PipelineTest, DamagedWrongAndOversizedInputIsRefusedWithItsReason) {
    const std::string jpeg = save(testsupport::photo_like(64, 48), ".jpg");
    const std::string png = save(ramp(64, 48, 3), ".png");
    constexpr std::uint64_t kAny = image::kDefaultMaxSourcePixels;
    struct Case {
        const char* name;
        image::Format format;
        std::string bytes;
        // 64 x 48 is 3072 pixels, so a limit of 3071 must refuse the picture by a single pixel.
        std::uint64_t max_pixels;
        const char* error_part;
    } const cases[] = {
        {"truncated jpeg", image::Format::Jpeg, jpeg.substr(0, jpeg.size() / 2), kAny, "jpeg: "},
        {"truncated png", image::Format::Png, png.substr(0, png.size() - 30), kAny, "png: "},
        {"png as jpeg", image::Format::Jpeg, png, kAny, "not a JPEG"},
        {"jpeg as png", image::Format::Png, jpeg, kAny, "not a PNG"},
        {"empty", image::Format::Any, "", kAny, "unknown picture"},
        {"text", image::Format::Any, "hello, world, not a picture at all", kAny, "unknown picture"},
        {"over the pixel limit", image::Format::Jpeg, jpeg, 64 * 48 - 1, "too large: 64x48"},
        {"png over the limit", image::Format::Png, png, 100, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same input has to fail in the same way whether a picture is wanted or only a check,
        // so a check cannot pass what making would refuse.
        for (bool check_only : {false, true}) {
            SCOPED_TRACE(check_only ? "checked only" : "made");
            image::PictureJob job = sized_job(c.format, {32, 24}, image::Output::Png, check_only);
            job.max_source_pixels = c.max_pixels;
            auto made = image::make_picture(c.bytes, job);
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().stage, image::Stage::Decode);
            // Searches for a part of the message, so its wording may change around the reason
            // given in the table.
            EXPECT_NE(made.error().error.message.find(c.error_part), std::string::npos)
                << made.error().error.message;
        }
    }
    // The limit itself is allowed: the JPEG of 3072 pixels passes with a maximum of 3072.
    EXPECT_TRUE(image::make_picture(jpeg, check_job(image::Format::Jpeg, 64 * 48)));
}

// A 2 x 2 24-bit BMP, bottom-up rows padded to 4 bytes.
std::string small_bmp() {
    // 54 bytes of headers (14 for the file, 40 for the picture) and 16 of pixels. A row of two
    // pixels takes 6 bytes and is padded to 8, and there are two rows. All pixels stay zero, which
    // is black.
    std::string bmp(54 + 16, '\0');
    // Writes a 32-bit number with its lowest byte first, as BMP stores it: 54 becomes 0x36, 0, 0,
    // 0.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bmp[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        }
    };
    bmp[0] = 'B';
    bmp[1] = 'M';
    put32(2, static_cast<std::uint32_t>(bmp.size()));
    // The offset at which the pixels begin, followed by the size of the picture header, the width
    // and the height. The positive height is what makes the rows run from the bottom up.
    put32(10, 54);
    put32(14, 40);
    put32(18, 2);
    put32(22, 2);
    // One colour plane, then 24 bits per pixel. Both fields are two bytes wide; the high bytes are
    // already zero.
    bmp[26] = 1;
    bmp[28] = 24;
    return bmp;
}

// Any source: JPEG, PNG, GIF (first frame) and TIFF (first page) by content, nothing else. A
// check gives the stored size only for a picture that decodes whole.
TEST_F(PipelineTest, AnySourceTakesOnlyTheKnownFormatsDecodedWhole) {
    // Neither side is a multiple of 8, so JPEG blocks at the right and bottom edges are only
    // partly filled, and the stored size must still be told as 203 x 97.
    const vips::VImage photo = testsupport::photo_like(203, 97);
    const std::string jpeg = save(photo, ".jpg");
    const std::string progressive = save(photo, ".jpg", opts()->set("interlace", true));
    const std::string png = save(photo, ".png");
    const std::string gif = save(photo, ".gif");
    constexpr std::uint64_t kAny = image::kDefaultMaxSourcePixels;
    struct Case {
        const char* name;
        std::string bytes;
        std::uint64_t max_pixels;
        // Decides which branch a case takes: a null pointer expects success, and a text must be
        // found in the error message.
        const char* error_part; // nullptr: measured
    } const cases[] = {
        {"jpeg", jpeg, kAny, nullptr},
        {"progressive jpeg", progressive, kAny, nullptr},
        {"png", png, kAny, nullptr},
        {"16-bit png", save(photo.cast(VIPS_FORMAT_USHORT) * 256, ".png"), kAny, nullptr},
        {"gif", gif, kAny, nullptr},
        {"tiff", save(photo, ".tif"), kAny, nullptr},
        {"exactly at the pixel limit", jpeg, 203 * 97, nullptr},
        // Whole headers, missing pixels: the 1/8-scale decode still reads every scan.
        {"jpeg without its last tenth", jpeg.substr(0, jpeg.size() * 9 / 10), kAny, "jpeg: "},
        {"progressive jpeg without its last scans",
         progressive.substr(0, progressive.size() * 8 / 10), kAny, "jpeg: "},
        {"png without its end", png.substr(0, png.size() - 40), kAny, "png: "},
        {"gif cut in half", gif.substr(0, gif.size() / 2), kAny, "gif: "},
        {"webp", save(photo, ".webp"), kAny, "unsupported picture format: webp"},
        // Unknown where the library blocks its SVG loader as untrusted.
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"10\"/>", kAny,
         "picture format"},
        {"bmp", small_bmp(), kAny, "bmp: no decoder"},
        {"empty", "", kAny, "unknown picture format"},
        {"over the pixel limit", jpeg, 203 * 97 - 1, "too large: 203x97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = image::make_picture(c.bytes, check_job(image::Format::Any, c.max_pixels));
        if (c.error_part == nullptr) {
            ASSERT_TRUE(checked) << checked.error().error.message;
            EXPECT_EQ(checked->stored, (Size{203, 97}));
            // A check measures the picture but makes nothing, so there must be no bytes even on
            // success.
            EXPECT_FALSE(checked->bytes);
            // A source that passed the check must also be made under the same pixel limit; 20 x 10
            // needs a real reduction.
            image::PictureJob job = sized_job(image::Format::Any, {20, 10});
            job.max_source_pixels = c.max_pixels;
            auto made = image::make_picture(c.bytes, job);
            ASSERT_TRUE(made) << made.error().error.message;
            EXPECT_EQ(made->made, (Size{20, 10}));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_NE(checked.error().error.message.find(c.error_part), std::string::npos)
                << checked.error().error.message;
        }
    }
}

// A JPEG under 8 pixels on a side must not be shrunk on load to an empty side: the loader's
// sanity check would abort the whole process.
TEST_F(PipelineTest, TinyJpegsAreMadeAtEveryTarget) {
    // The sizes lie on both sides of 8 on one axis or on both: 9 x 7 at an eighth would have a
    // height below one pixel, while 16 x 16 would still have 2 x 2.
    for (Size size : {Size{1, 1}, Size{9, 7}, Size{7, 9}, Size{3, 40}, Size{16, 16}}) {
        SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
        const std::string jpeg = save(
            testsupport::photo_like(static_cast<int>(size.width), static_cast<int>(size.height)),
            ".jpg");
        auto checked = image::make_picture(
            jpeg, check_job(image::Format::Jpeg, image::kDefaultMaxSourcePixels));
        ASSERT_TRUE(checked) << checked.error().error.message;
        EXPECT_EQ(checked->stored, size);
        // From one pixel to the full size, also with only one axis reduced, where a shrink on load
        // chosen from the other axis alone would go too far. For the 1 x 1 source all four targets
        // are the same.
        for (Size target : {Size{1, 1}, Size{1, size.height}, Size{size.width, 1}, size}) {
            auto made = image::make_picture(jpeg, sized_job(image::Format::Jpeg, target));
            ASSERT_TRUE(made) << made.error().error.message;
            EXPECT_EQ(made->made, target);
        }
    }
}

// Big pictures never take the last slot: small ones go on beside them, and a big one waits for
// another big one without holding a slot.
image::PictureJob animation_job(image::Format source, image::Output output, Size target,
                                std::int64_t max_frames) {
    image::PictureJob job;
    job.source = source;
    job.output = output;
    job.max_frames = max_frames;
    // Ignores the stored size and gives the same answer for each source; in an animation the
    // target is the size of one frame.
    job.target = [target](Size) -> std::optional<Size> { return target; };
    return job;
}

// An animated GIF or WebP keeps every frame, its delays and loop count when the output can
// animate: each frame resized alone (no frame bleeds into the next), turned and framed alike.
TEST_F(PipelineTest, AnimationsKeepTheirFramesDelaysAndLoop) {
    const vips::VImage roll = testsupport::animation(8, 80, 60);
    const std::string gif = save(roll, ".gif");
    const std::string webp = save(roll, ".webp");
    // The delays expected back, one for each of the eight frames. They are all different, so a
    // lost, repeated or reordered delay shows up.
    const std::vector<int> delays{40, 50, 60, 70, 80, 90, 100, 110};
    struct Case {
        const char* name;
        const std::string& bytes;
        image::Format source;
        image::Output output;
        std::optional<image::Turn> turn;
        std::optional<image::Framing> framing;
        // The size of one finished frame, after resize, turn and framing.
        Size frame;
        const char* loader;
    };
    // Framing is applied to the resized frame: 40 x 30 is cut to a box of 20 x 30.
    image::Framing smart;
    smart.kind = image::Framing::Kind::smart_cut;
    smart.box = {20, 30};
    const Case cases[] = {
        {"gif stays gif",
         gif,
         image::Format::Gif,
         image::Output::Gif,
         {},
         {},
         {40, 30},
         "gifload_buffer"},
        {"gif to webp",
         gif,
         image::Format::Gif,
         image::Output::Webp,
         {},
         {},
         {40, 30},
         "webpload_buffer"},
        {"webp stays webp",
         webp,
         image::Format::Webp,
         image::Output::Webp,
         {},
         {},
         {40, 30},
         "webpload_buffer"},
        {"turned",
         gif,
         image::Format::Gif,
         image::Output::Gif,
         image::Turn::Rotate90,
         {},
         {30, 40},
         "gifload_buffer"},
        {"smart cut",
         gif,
         image::Format::Gif,
         image::Output::Gif,
         {},
         smart,
         {20, 30},
         "gifload_buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Half the size of the 80 x 60 source frames. The bound of 200 frames is far above the 8
        // present, so it does not come into play here.
        image::PictureJob job = animation_job(c.source, c.output, {40, 30}, 200);
        job.turn = c.turn;
        job.framing = c.framing;
        auto made = image::make_picture(c.bytes, job);
        ASSERT_TRUE(made) << made.error().error.message;
        // frames counts what the source has and made_frames what was written; here they agree,
        // while the next test makes them differ.
        EXPECT_EQ(made->frames, 8);
        EXPECT_EQ(made->made_frames, 8);
        EXPECT_EQ(made->made, c.frame);
        const testsupport::Frames got = testsupport::frames_of(*made->bytes);
        // The name of the loader that recognised the bytes shows which format was really written.
        EXPECT_EQ(got.loader, c.loader);
        EXPECT_EQ(got.frames, 8);
        EXPECT_EQ(got.width, c.frame.width);
        EXPECT_EQ(got.page_height, c.frame.height);
        EXPECT_EQ(got.delays, delays);
        EXPECT_EQ(got.loop, 3);
        // Frame by frame, the colour of its own source frame (red rising from 0 to 200).
        const vips::VImage all = vips::VImage::new_from_buffer(*made->bytes, "n=-1");
        for (int i : {0, 7}) {
            // Loading with n=-1 stacks the frames in one tall picture, so frame i begins at row i
            // * page_height. With frames 30 high, the check of frame 7 reads row 211.
            const std::vector<double> corner = all.getpoint(0, i * got.page_height + 1);
            // Red should be 0 in the first frame and 200 in the last. The tolerance of 30 leaves
            // room for palettes and lossy encoding.
            EXPECT_NEAR(corner[0], 200.0 * i / 7, 30) << "frame " << i;
        }
    }
}

// Beyond the frame bound or the pixel budget over all frames, and for an output that cannot
// animate, the first frame alone; with no frames allowed, the first frame without a word.
TEST_F(PipelineTest, AnimationsBeyondTheirBoundsGiveTheFirstFrame) {
    const std::string gif = save(testsupport::animation(8, 80, 60), ".gif");
    struct Case {
        const char* name;
        std::int64_t max_frames;
        // Counted over all frames together: eight frames of 80 x 60 need 38,400 pixels and the
        // budget of seven frames is 33,600, although a single frame takes only 4,800.
        std::uint64_t max_pixels;
        image::Output output;
        // Whether first_frame_only must carry a text. It does when a bound cut the animation
        // short, but not when no frames were allowed or the output is a still format.
        bool told;
        const char* loader;
    } const cases[] = {
        {"no frames allowed", 0, image::kDefaultMaxSourcePixels, image::Output::Gif, false,
         "gifload_buffer"},
        {"more frames than allowed", 7, image::kDefaultMaxSourcePixels, image::Output::Gif, true,
         "gifload_buffer"},
        {"more pixels over all frames", 200, 80 * 60 * 7, image::Output::Gif, true,
         "gifload_buffer"},
        {"a still output", 200, image::kDefaultMaxSourcePixels, image::Output::Png, false,
         "pngload_buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        image::PictureJob job = animation_job(image::Format::Gif, c.output, {40, 30}, c.max_frames);
        job.max_source_pixels = c.max_pixels;
        auto made = image::make_picture(gif, job);
        ASSERT_TRUE(made) << made.error().error.message;
        EXPECT_EQ(made->made_frames, 1);
        EXPECT_EQ(!made->first_frame_only.empty(), c.told) << made->first_frame_only;
        const testsupport::Frames got = testsupport::frames_of(*made->bytes);
        EXPECT_EQ(got.loader, c.loader);
        EXPECT_EQ(got.frames, 1);
        EXPECT_EQ(got.width, 40);
    }
    // The facts of the source are told whatever is made.
    image::PictureJob counted = animation_job(image::Format::Gif, image::Output::Rgba, {8, 6}, 0);
    // Asks for the number of frames although max_frames is 0, so the count must be 8 while only
    // the first frame is made.
    counted.count_frames = true;
    auto facts = image::make_picture(gif, counted);
    ASSERT_TRUE(facts) << facts.error().error.message;
    EXPECT_EQ(facts->frames, 8);
    EXPECT_STREQ(facts->format, "gif");
    // Raw RGBA without a header: 48 pixels of 4 bytes are 192 bytes.
    EXPECT_EQ(facts->bytes->size(), 8U * 6U * 4U);
}

TEST(WorkGateTest, BigPicturesLeaveASlotForSmallOnes) {
    // Work above 1000 pixels counts as heavy, so the 5000 used below is big and the 10 is small.
    // With two slots only one big picture may run at a time.
    image::WorkGate gate({.slots = 2, .memory_budget = 64ULL << 20U, .heavy_pixels = 1000});
    // A pass is taken before the size is known. admit then states the pixels and decides whether
    // the holder may go on as a big picture.
    auto big = gate.enter();
    ASSERT_TRUE(big);
    ASSERT_TRUE(gate.admit(*big, 5000, 0));

    // Written by the waiting thread and read by this one, hence atomic.
    std::atomic<bool> second_big_admitted{false};
    std::thread waiter([&] {
        auto pass = gate.enter();
        ASSERT_TRUE(pass);
        ASSERT_TRUE(gate.admit(*pass, 5000, 0));
        second_big_admitted = true;
    });
    // The second big one gives its slot back while it waits: a small one still gets in.
    const auto soon = image::WorkGate::Clock::now() + std::chrono::seconds(10);
    // The deadline of ten seconds turns a blocked gate into a failed test instead of one that
    // hangs.
    auto small = gate.enter(soon);
    ASSERT_TRUE(small) << small.error().message;
    ASSERT_TRUE(gate.admit(*small, 10, 0, soon));
    // Holds whatever the timing of the other thread, because the first big pass has not been given
    // back yet.
    EXPECT_FALSE(second_big_admitted);
    *small = {};
    *big = {};
    // Must come after the first big pass is released: the waiter has no deadline, so joining
    // earlier would wait for ever.
    waiter.join();
    EXPECT_TRUE(second_big_admitted);
}

TEST(WorkGateTest, WaitsEndAtTheDeadline) {
    image::WorkGate gate({.slots = 1});
    // Takes the only slot and keeps it to the end of the test, so both later calls have to wait.
    auto held = gate.enter();
    ASSERT_TRUE(held);
    auto late = gate.enter(image::WorkGate::Clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message.find("busy"), std::string::npos);
    // With the latest possible time as deadline the wait has no end of its own, so only the
    // callback, which says that the asker is gone, can make it return.
    auto gone = gate.enter(image::WorkGate::Clock::time_point::max(), [] { return true; });
    EXPECT_FALSE(gone);
}

// Work done ahead of requests leaves them the slots it is told to spare, however long it waits.
TEST(WorkGateTest, WorkAheadLeavesItsSpareSlotsToOthers) {
    image::WorkGate gate({.slots = 3});
    // A function and not a fixed time, so that each call below gets a fresh 50 milliseconds.
    const auto soon = [] { return image::WorkGate::Clock::now() + std::chrono::milliseconds(50); };
    // The last argument is the number of slots to leave free for others. With three slots free,
    // taking one leaves two, which is enough.
    auto ahead = gate.enter(soon(), {}, 1);
    ASSERT_TRUE(ahead);
    auto request = gate.enter(soon());
    ASSERT_TRUE(request);
    // One slot is free: not for work ahead, still for a request.
    EXPECT_FALSE(gate.enter(soon(), {}, 1));
    // A request spares nothing, so it may take the last slot that was just refused to work ahead.
    auto last = gate.enter(soon());
    // All three slots are now held. Assigning an empty pass gives a slot back, and with two free
    // again, work ahead can take one and still leave one.
    ASSERT_TRUE(last);
    *last = {};
    *request = {};
    // Two free again: work ahead gets one of them.
    EXPECT_TRUE(gate.enter(soon(), {}, 1));
}

} // namespace
