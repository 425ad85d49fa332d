#include "platform/image/decode.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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

TEST_F(ImageTest, EncoderFailuresAreErrorValues) {
    const image::Picture too_wide = testsupport::picture_of(
        (vips::VImage::black(70000, 1, opts()->set("bands", 3)) + 1).cast(VIPS_FORMAT_UCHAR));
    auto jpeg = image::encode_jpeg(too_wide);
    ASSERT_FALSE(jpeg);
    EXPECT_TRUE(jpeg.error().message.starts_with("jpeg: ")) << jpeg.error().message;

    const image::Picture empty;
    EXPECT_FALSE(image::encode_jpeg(empty));
    EXPECT_FALSE(image::encode_png(empty));
    EXPECT_FALSE(image::turn(empty, image::Turn::Rotate90));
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

// The library's worker threads, by the name it gives them.
int library_threads() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "libvips worker" ? 1 : 0;
    }
    return count;
}

// An idle library thread that retires can take a task handed to it with it, and the picture
// waiting on that task never finishes. The library keeps a set of threads that is there from
// its start and that pictures worked on side by side neither grow nor shrink.
TEST_F(ImageTest, TheLibraryKeepsOneFixedSetOfThreads) {
#if VIPS_MAJOR_VERSION == 8 &&                                                                     \
    (VIPS_MINOR_VERSION < 15 || (VIPS_MINOR_VERSION == 15 && VIPS_MICRO_VERSION < 5))
    GTEST_SKIP() << "before libvips 8.15.5 idle threads retire whatever is set";
#endif
    const int started = library_threads();
    EXPECT_GE(started, image::threads_per_job(1, 0) + 2); // a save's workers and write-behind
    std::vector<std::jthread> savers;
    for (int i = 0; i < 3; ++i) {
        savers.emplace_back([] {
            EXPECT_FALSE(save(testsupport::photo_like(600, 400), ".jpg").empty());
            image::finish_job();
        });
    }
    savers.clear();
    EXPECT_EQ(library_threads(), started);
}

} // namespace
