/*
 * Encodes small generated pictures to WebP and AVIF, decodes the bytes again with libvips and
 * checks what came out: format, size, band count and orientation. The checks look at properties
 * that survive lossy coding rather than at pixels or exact byte counts. The image library has to
 * be started before a picture is made, so the tests call start_images first.
 */
#include "platform/image/encode_web.h"

#include <gtest/gtest.h>

#include "support/pictures.h"

namespace {

using platform::image::Picture;

// What the image library reads back from an encoding: its loader, size and bands.
struct ReadBack {
    std::string loader;
    int width = 0;
    int height = 0;
    int bands = 0;
};

ReadBack read_back(const std::string& bytes) {
    // With no loader named, libvips picks one from the bytes themselves, so the recorded loader
    // name proves the real format of the encoding.
    const vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
    return {image.get_string("vips-loader"), image.width(), image.height(), image.bands()};
}

TEST(EncodeWebTest, ColourGreyAndAlphaComeOutAsRgbOrRgba) {
    testsupport::start_images();
    const vips::VImage photo = testsupport::photo_like(64, 40);
    const vips::VImage grey = photo.colourspace(VIPS_INTERPRETATION_B_W);
    const vips::VImage opaque_alpha = photo.bandjoin_const({255});
    // Alpha is a copy of the first colour band rather than a constant 255, which is what separates
    // this case from the opaque one, whose fourth band is expected to be dropped.
    const vips::VImage clear_alpha = photo.bandjoin(photo[0]);
    // The bands expected are 3 or 4 whatever came in: one grey band becomes three, grey with alpha
    // becomes four. The 16-bit case casts before shifting, so that a sample of 200 becomes 51200
    // rather than losing its high bits.
    struct Case {
        const char* name;
        vips::VImage image;
        int bands;
    } const cases[] = {
        {"rgb", photo, 3},
        {"grey", grey, 3},
        {"grey and alpha", grey.bandjoin(grey), 4},
        {"opaque alpha dropped", opaque_alpha, 3},
        {"alpha kept", clear_alpha, 4},
        {"16-bit", photo.cast(VIPS_FORMAT_USHORT) << 8, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Picture picture = testsupport::picture_of(c.image);
        auto webp = platform::image::encode_webp(picture, 80, 4);
        ASSERT_TRUE(webp) << webp.error().message;
        auto avif = platform::image::encode_avif(picture, 50, 2);
        ASSERT_TRUE(avif) << avif.error().message;
        const ReadBack w = read_back(*webp);
        const ReadBack a = read_back(*avif);
        EXPECT_EQ(w.loader, "webpload_buffer");
        EXPECT_EQ(a.loader, "heifload_buffer");
        for (const ReadBack& r : {w, a}) {
            EXPECT_EQ(r.width, 64);
            EXPECT_EQ(r.height, 40);
            EXPECT_EQ(r.bands, c.bands);
        }
    }
}

TEST(EncodeWebTest, NoOrientationLeftFromTheSource) {
    testsupport::start_images();
    // Metadata is set on a copy, because libvips images can share one underlying image and its
    // header.
    vips::VImage photo = testsupport::photo_like(64, 40).copy();
    // Orientation 6 asks a viewer for a quarter turn, so a turned result would read back as 40 by
    // 64 instead of 64 by 40.
    photo.set("orientation", 6);
    const Picture picture = testsupport::picture_of(photo);
    for (const auto& encoded : {platform::image::encode_webp(picture, 80, 4),
                                platform::image::encode_avif(picture, 50, 2)}) {
        ASSERT_TRUE(encoded);
        const vips::VImage read =
            vips::VImage::new_from_buffer(encoded->data(), encoded->size(), "");
        EXPECT_EQ(read.width(), 64);
        EXPECT_EQ(read.height(), 40);
        // A missing field counts as 1, the upright value; the type is asked first because get_int
        // throws when the field is absent.
        EXPECT_EQ(read.get_typeof("orientation") == 0 ? 1 : read.get_int("orientation"), 1);
    }
}

TEST(EncodeWebTest, QualityShowsInTheSizeAndEmptyPicturesAreErrors) {
    testsupport::start_images();
    const Picture picture = testsupport::picture_of(testsupport::photo_like(200, 120));
    // Only the order of the sizes is compared, as exact sizes depend on the encoder library.
    EXPECT_LT(platform::image::encode_webp(picture, 20, 4)->size(),
              platform::image::encode_webp(picture, 95, 4)->size());
    EXPECT_LT(platform::image::encode_avif(picture, 20, 2)->size(),
              platform::image::encode_avif(picture, 95, 2)->size());
    // A default-made Picture holds no image, and both encoders must answer with an error result.
    EXPECT_FALSE(platform::image::encode_webp(Picture(), 80, 4));
    EXPECT_FALSE(platform::image::encode_avif(Picture(), 50, 2));
    EXPECT_TRUE(platform::image::can_encode_webp());
    EXPECT_TRUE(platform::image::can_encode_avif());
}

} // namespace
