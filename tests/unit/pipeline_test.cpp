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
    return (photo.cast(VIPS_FORMAT_USHORT) * 257)
        .cast(VIPS_FORMAT_USHORT)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

vips::VOption* opts() {
    return vips::VImage::option();
}

class PipelineTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    void TearDown() override { image::finish_job(); }
};

image::PictureJob width_job(image::Format format, std::int64_t width,
                            image::Output output = image::Output::Jpeg) {
    image::PictureJob job;
    job.source = format;
    job.target = [width](Size stored) -> std::optional<Size> {
        if (width >= stored.width) {
            return std::nullopt;
        }
        return image::fit_size(stored, {width, 0});
    };
    job.output = output;
    return job;
}

vips::VImage decoded(const std::string& bytes) {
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
        const std::string& bytes;
        image::Format format;
        image::Output output;
        std::int64_t width;
        std::optional<image::Turn> turn;
        Size made; // {0, 0}: nothing made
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
        job.turn = c.turn;
        auto made = image::make_picture(c.bytes, job);
        ASSERT_TRUE(made) << made.error().error.message;
        EXPECT_EQ(made->stored, (Size{1000, 600}));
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
    auto made = image::make_picture(jpeg, width_job(image::Format::Jpeg, 300, image::Output::Png));
    ASSERT_TRUE(made) << made.error().error.message;
    const vips::VImage fast = decoded(*made->bytes);
    const vips::VImage full = decoded(jpeg);
    const vips::VImage reference =
        full.resize(0.1, opts()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 0.0));
    ASSERT_EQ(fast.width(), reference.width());
    ASSERT_EQ(fast.height(), reference.height());
    const vips::VImage difference =
        (fast.cast(VIPS_FORMAT_FLOAT) - reference.cast(VIPS_FORMAT_FLOAT)).abs();
    for (int band = 0; band < 3; ++band) {
        SCOPED_TRACE(band);
        EXPECT_LE(difference[band].avg(), 2.0);
    }
}

// A source over 64 MiB decoded is box-shrunk a few lines at a time before the resampler sees it;
// the result stays within 2.0 of the library's own resize, colour weighted by alpha.
TEST_F(PipelineTest, BigSourcesAreShrunkInStripsAndStayClose) {
    const vips::VImage xy = vips::VImage::xyz(6000, 3000);
    const vips::VImage alpha = ((xy[0] / 6000.0) * 255).cast(VIPS_FORMAT_UCHAR);
    const vips::VImage rgba = testsupport::photo_like(6000, 3000)
                                  .bandjoin(alpha)
                                  .copy(opts()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string png = save(rgba, ".png", opts()->set("compression", 1));
    auto made = image::make_picture(png, width_job(image::Format::Png, 300, image::Output::Png));
    ASSERT_TRUE(made) << made.error().error.message;
    const vips::VImage out = decoded(*made->bytes);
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
    const auto sof = jpeg.find("\xFF\xC0", 2);
    if (sof == std::string::npos) {
        return {};
    }
    for (std::size_t at : {sof + 5, sof + 7}) {
        jpeg[at] = '\x3F';
        jpeg[at + 1] = '\xFF';
    }
    return jpeg;
}

// Damage is an error on every path, every time, however many threads the library uses:
// never a grey-filled picture.
TEST_F(PipelineTest, DamagedPicturesAreErrorsAtEveryScale) {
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
    const std::int64_t widths[] = {10, 125, 300, 999, 5000, 0};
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
        bool fits;
    } const cases[] = {
        {"baseline jpeg streams", baseline, true},
        {"progressive jpeg holds its coefficients", progressive, false},
        {"interlaced png holds its pixels", interlaced_png, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        image::PictureJob job = width_job(image::Format::Any, 100);
        job.gate = &gate;
        auto made = image::make_picture(c.bytes, job);
        if (c.fits) {
            ASSERT_TRUE(made) << made.error().error.message;
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().stage, image::Stage::Admit);
            EXPECT_NE(made.error().error.message.find("image_memory_mb"), std::string::npos)
                << made.error().error.message;
        }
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
    job.cancelled = [] { return true; };
    auto made = image::make_picture(jpeg, job);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().stage, image::Stage::Admit);
}

// Big pictures never take the last slot: small ones go on beside them, and a big one waits for
// another big one without holding a slot.
TEST(WorkGateTest, BigPicturesLeaveASlotForSmallOnes) {
    image::WorkGate gate({.slots = 2, .memory_budget = 64ULL << 20U, .heavy_pixels = 1000});
    auto big = gate.enter();
    ASSERT_TRUE(big);
    ASSERT_TRUE(gate.admit(*big, 5000, 0));

    std::atomic<bool> second_big_admitted{false};
    std::thread waiter([&] {
        auto pass = gate.enter();
        ASSERT_TRUE(pass);
        ASSERT_TRUE(gate.admit(*pass, 5000, 0));
        second_big_admitted = true;
    });
    // The second big one gives its slot back while it waits: a small one still gets in.
    const auto soon = image::WorkGate::Clock::now() + std::chrono::seconds(10);
    auto small = gate.enter(soon);
    ASSERT_TRUE(small) << small.error().message;
    ASSERT_TRUE(gate.admit(*small, 10, 0, soon));
    EXPECT_FALSE(second_big_admitted);
    *small = {};
    *big = {};
    waiter.join();
    EXPECT_TRUE(second_big_admitted);
}

TEST(WorkGateTest, WaitsEndAtTheDeadline) {
    image::WorkGate gate({.slots = 1});
    auto held = gate.enter();
    ASSERT_TRUE(held);
    auto late = gate.enter(image::WorkGate::Clock::now() + std::chrono::milliseconds(50));
    ASSERT_FALSE(late);
    EXPECT_NE(late.error().message.find("busy"), std::string::npos);
    auto gone = gate.enter(image::WorkGate::Clock::time_point::max(), [] { return true; });
    EXPECT_FALSE(gone);
}

// Work done ahead of requests leaves them the slots it is told to spare, however long it waits.
TEST(WorkGateTest, WorkAheadLeavesItsSpareSlotsToOthers) {
    image::WorkGate gate({.slots = 3});
    const auto soon = [] { return image::WorkGate::Clock::now() + std::chrono::milliseconds(50); };
    auto ahead = gate.enter(soon(), {}, 1);
    ASSERT_TRUE(ahead);
    auto request = gate.enter(soon());
    ASSERT_TRUE(request);
    // One slot is free: not for work ahead, still for a request.
    EXPECT_FALSE(gate.enter(soon(), {}, 1));
    auto last = gate.enter(soon());
    ASSERT_TRUE(last);
    *last = {};
    *request = {};
    // Two free again: work ahead gets one of them.
    EXPECT_TRUE(gate.enter(soon(), {}, 1));
}

} // namespace
