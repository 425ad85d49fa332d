/*
 * Runs service::thumbnail_bytes on generated JPEG and PNG pictures and checks the size and content
 * type of the result, or the stage at which it failed. The fixture publishes settings with a 200 x
 * 200 box, and the tests pass the current settings and a shared work gate to each call. Publishing
 * again changes the box for later calls in the same test.
 */
#include "service/thumbs/thumbnail.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/image/runtime.h"
#include "service/image_work.h"
#include "service/settings.h"
#include "support/pictures.h"
#include "support/settings_keys.h"

namespace {

using Step = platform::image::Stage;
using platform::image::Size;

class ThumbnailBytesTest : public testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    // Runs after each test body, even one that a failed ASSERT cut short.
    void TearDown() override { platform::image::finish_job(); }

    testsupport::PublishedSettings published_{
        testsupport::settings_with({{"thumbwidth", "200"}, {"thumbheight", "200"}})};
    std::shared_ptr<platform::image::WorkGate> gate_ =
        service::make_image_gate(testsupport::settings_from(""));
};

TEST_F(ThumbnailBytesTest, PicturesAreScaledTurnedAndEncodedInTheirOwnFormat) {
    const std::string jpeg = testsupport::save(testsupport::photo_like(400, 300), ".jpg");
    const std::string png = testsupport::save(testsupport::photo_like(100, 80), ".png");
    struct Case {
        const char* name;
        // A reference, so the encoded strings above must outlive the table.
        const std::string& bytes;
        const char* extension;
        std::int64_t orientation;
        Size size;
        const char* content_type;
    };
    // The larger of the two scale factors wins, so the picture covers the box. For 400 x 300 that
    // is 200/300, giving 266.67 rounded to 267 by 200; for 100 x 80 it is 200/80 = 2.5, giving 250
    // x 200. Orientation 6 is a quarter turn, which swaps the sides to 200 x 267.
    const Case kCases[] = {
        {"landscape by height", jpeg, ".jpg", 1, {267, 200}, "image/jpeg"},
        {"turned after scaling", jpeg, ".jpeg", 6, {200, 267}, "image/jpeg"},
        {"small png enlarged", png, ".png", 0, {250, 200}, "image/png"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto made = service::thumbnail_bytes(*service::settings(), *gate_, c.bytes, c.extension,
                                             c.orientation);
        ASSERT_TRUE(made) << made.error().error.message;
        EXPECT_EQ(made->content_type, c.content_type);
        EXPECT_EQ(testsupport::size_of(made->bytes), c.size);
    }
}

TEST_F(ThumbnailBytesTest, FailuresNameTheirStep) {
    const std::string png = testsupport::save(testsupport::photo_like(40, 30), ".png");
    const std::string jpeg = testsupport::save(testsupport::photo_like(40, 30), ".jpg");
    struct Case {
        const char* name;
        // Held by value here, since the truncated and plain text entries are built from
        // temporaries.
        std::string bytes;
        const char* extension;
        Step step;
    };
    const Case kCases[] = {
        {"png bytes under a .jpg key", png, ".jpg", Step::Decode},
        {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), ".jpg", Step::Decode},
        {"not a picture", "just text", ".png", Step::Decode},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto made = service::thumbnail_bytes(*service::settings(), *gate_, c.bytes, c.extension, 0);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().stage, c.step);
        EXPECT_FALSE(made.error().error.message.empty());
    }

    // A box too large for the pixel limit fails before resampling.
    published_.publish(
        testsupport::settings_with({{"thumbwidth", "200"}, {"thumbheight", "99999999"}}));
    // Covering a height of 99999999 from 40 x 30 would need a width of 133333332. The JPEG itself
    // decodes, so the failure belongs to the resize step.
    auto huge = service::thumbnail_bytes(*service::settings(), *gate_, jpeg, ".jpg", 0);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().stage, Step::Resize);
    EXPECT_NE(huge.error().error.message.find("out of range"), std::string::npos);
}

} // namespace
