// Pictures are loaded from bytes the image library borrows: nothing it made may outlive the call
// that lent them, or a later picture whose bytes land at the same address could be read as the
// earlier one, or the earlier bytes read after their owner freed them.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/image/pipeline.h"
#include "platform/image/resample.h"
#include "platform/image/runtime.h"
#include "support/pictures.h"

namespace {

namespace image = platform::image;
using image::Size;

// Loaders and sources the image library still holds anywhere (its operation cache included).
int live_loads() {
    int count = 0;
    vips_object_map(
        [](void* object, void* total, void* /*unused*/) -> void* {
            const char* type = G_OBJECT_TYPE_NAME(object);
            if (g_str_has_prefix(type, "VipsForeignLoad") || g_str_has_prefix(type, "VipsSource")) {
                ++*static_cast<int*>(total);
            }
            return nullptr;
        },
        &count, nullptr);
    return count;
}

std::string flat(int width, int height, double value, const char* suffix) {
    const vips::VImage image =
        (vips::VImage::black(width, height, vips::VImage::option()->set("bands", 3)) + value)
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    return testsupport::save(image, suffix);
}

// Two pictures of one format and one length (bytes after the end marker are ignored): the
// second can be written over the first in place.
struct Pair {
    const char* suffix;
    std::string first;
    std::string second;
};

Pair same_length(const char* suffix) {
    Pair pair{suffix, flat(160, 120, 90, suffix), flat(70, 50, 20, suffix)};
    const std::size_t length = std::max(pair.first.size(), pair.second.size());
    pair.first.resize(length, '\0');
    pair.second.resize(length, '\0');
    return pair;
}

class BorrowedBytesTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    void TearDown() override { image::finish_job(); }
};

image::PictureJob resize_to(std::int64_t width) {
    image::PictureJob job;
    job.target = [width](Size stored) -> std::optional<Size> {
        return image::fit_size(stored, {width, 0});
    };
    job.output = image::Output::Png;
    return job;
}

// The service's load: after make_picture returns nothing reads the bytes; bytes of another
// picture at the same address and length are that picture; freed bytes are never read (ASan).
TEST_F(BorrowedBytesTest, MadePicturesHoldNothingOfTheirSourceBytes) {
    for (const char* suffix : {".jpg", ".png", ".gif"}) {
        SCOPED_TRACE(suffix);
        const Pair pair = same_length(suffix);
        const std::vector<image::PictureJob> jobs{image::PictureJob{}, resize_to(40)};
        for (const image::PictureJob& job : jobs) {
            auto lent = std::make_unique<std::string>(pair.first);
            const void* address = lent->data();
            auto first = image::make_picture(*lent, job);
            ASSERT_TRUE(first) << first.error().error.message;
            EXPECT_EQ(first->stored, (Size{160, 120}));
            EXPECT_EQ(live_loads(), 0);

            lent->replace(0, lent->size(), pair.second);
            ASSERT_EQ(lent->data(), address);
            auto second = image::make_picture(*lent, job);
            ASSERT_TRUE(second) << second.error().error.message;
            EXPECT_EQ(second->stored, (Size{70, 50}));
            if (second->bytes) {
                EXPECT_EQ(testsupport::size_of(*second->bytes).width, 40);
                EXPECT_NEAR(testsupport::decoded(*second->bytes).image.avg(), 20, 2);
            }
            lent.reset();
            EXPECT_EQ(live_loads(), 0);
        }
    }
}

// The tests' own readers: what they return reads its own copy, whatever becomes of the bytes.
TEST_F(BorrowedBytesTest, TestReadersKeepTheirOwnCopy) {
    const Pair pair = same_length(".png");
    auto lent = std::make_unique<std::string>(pair.first);
    EXPECT_EQ(testsupport::size_of(*lent), (Size{160, 120}));
    EXPECT_EQ(testsupport::frames_of(*lent).width, 160);
    const testsupport::Decoded kept = testsupport::decoded(*lent);
    lent.reset();
    // Pixels are read only now, after the bytes are gone.
    EXPECT_NEAR(kept.image.avg(), 90, 1);
}

} // namespace
