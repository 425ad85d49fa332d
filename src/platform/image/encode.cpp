/*
 * Turns a picture into JPEG or PNG bytes in two steps: a prepare function brings bands and sample
 * format to a layout for the codec, then the encode function hands that layout to libvips's saver.
 * libvips works lazily, so much of the pixel work prepared in the first step only runs in the
 * second. That is why both steps catch VError and turn it into an error value.
 */
#include "platform/image/encode.h"

#include <algorithm>
#include <memory>

#include "platform/image/source.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

// copy() makes a new header over the same pixels: only the tag changes, no sample is converted,
// and the image passed in keeps its own tag.
vips::VImage with_interpretation(const vips::VImage& image, VipsInterpretation interpretation) {
    return image.copy(vips::VImage::option()->set("interpretation", interpretation));
}

bool sixteen_bit(const vips::VImage& image) {
    return image.format() == VIPS_FORMAT_USHORT;
}

vips::VImage colour_interpretation(const vips::VImage& image) {
    return with_interpretation(image, sixteen_bit(image) ? VIPS_INTERPRETATION_RGB16
                                                         : VIPS_INTERPRETATION_sRGB);
}

vips::VImage grey_interpretation(const vips::VImage& image) {
    return with_interpretation(image, sixteen_bit(image) ? VIPS_INTERPRETATION_GREY16
                                                         : VIPS_INTERPRETATION_B_W);
}

// Whether every pixel's alpha (the last band) is at its maximum.
bool all_opaque(const vips::VImage& image) {
    double opaque = sixteen_bit(image) ? 65535 : 255;
    // min() forces the pixels to be computed, unlike the lazy steps around it. One 8-bit alpha of
    // 254 is enough to make the answer false.
    return image[image.bands() - 1].min() >= opaque;
}

vips::VImage to_eight_bits(const vips::VImage& image) {
    if (image.format() == VIPS_FORMAT_UCHAR) {
        return image;
    }
    if (sixteen_bit(image)) {
        // The shift comes before the cast because a cast clips: 0xABCD becomes 0xAB this way, but
        // would be 255 without the shift.
        return (image >> 8).cast(VIPS_FORMAT_UCHAR);
    }
    // Other formats are clipped to 0..255, not scaled.
    return image.cast(VIPS_FORMAT_UCHAR);
}

} // namespace

Result<Picture> prepare_for_png(const Picture& picture) {
    if (PictureAccess::empty(picture)) {
        return fail("png: empty picture");
    }
    const int palette_bits = PictureAccess::palette_bits(picture);
    // The picture goes back unchanged, so encode_png still finds its palette depth on the prepared
    // one.
    if (palette_bits > 0) {
        return picture;
    }
    try {
        vips::VImage image = PictureAccess::image(picture);
        // From here on samples are 8-bit or 16-bit, the two cases the interpretation helpers tell
        // apart.
        if (image.format() != VIPS_FORMAT_UCHAR && !sixteen_bit(image)) {
            image = to_eight_bits(image);
        }
        switch (image.bands()) {
        case 1:
            return PictureAccess::wrap(grey_interpretation(image));
        case 2: {
            vips::VImage grey = image[0];
            image = vips::VImage::bandjoin({grey, grey, grey, image[1]});
            break;
        }
        case 3:
            return PictureAccess::wrap(colour_interpretation(image));
        default:
            // Four bands pass as they are; a fifth and later ones are cut off. Both ways out of
            // the switch leave four bands, alpha last, as all_opaque expects.
            image = image.extract_band(0, vips::VImage::option()->set("n", 4));
            break;
        }
        if (all_opaque(image)) {
            image = image.extract_band(0, vips::VImage::option()->set("n", 3));
        }
        return PictureAccess::wrap(colour_interpretation(image));
    } catch (const vips::VError& e) {
        return fail("png: " + vips_error_text(e));
    }
}

Result<Picture> prepare_for_jpeg(const Picture& picture) {
    if (PictureAccess::empty(picture)) {
        return fail("jpeg: empty picture");
    }
    try {
        vips::VImage image = PictureAccess::image(picture);
        if (image.bands() == 1) {
            return PictureAccess::wrap(
                with_interpretation(to_eight_bits(image), VIPS_INTERPRETATION_B_W));
        }
        // Kept so that the cast after flatten restores it: to_eight_bits shifts 16-bit samples
        // only when it still sees that format.
        const VipsBandFormat format = image.format();
        if (image.bands() == 2 || image.bands() == 4) {
            image = image.flatten().cast(format);
        }
        // Only grey with alpha gets here with one band, since flatten took its alpha away; plain
        // grey has returned above.
        if (image.bands() == 1) {
            image = vips::VImage::bandjoin({image, image, image});
        }
        image = to_eight_bits(image).extract_band(0, vips::VImage::option()->set("n", 3));
        return PictureAccess::wrap(with_interpretation(image, VIPS_INTERPRETATION_sRGB));
    } catch (const vips::VError& e) {
        return fail("jpeg: " + vips_error_text(e));
    }
}

Result<std::string> encode_jpeg(const Picture& picture, int quality) {
    auto prepared = prepare_for_jpeg(picture);
    if (!prepared) {
        return tl::unexpected(prepared.error());
    }
    try {
        const vips::VImage& image = PictureAccess::image(*prepared);
        // A quality out of range is clamped, not refused: 0 encodes as 1, 250 as 100. Subsampling
        // is set explicitly because libvips's automatic mode drops it at high quality.
        return take_blob(
            image.jpegsave_buffer(vips::VImage::option()
                                      ->set("Q", std::clamp(quality, 1, 100))
                                      ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                      ->set("optimize_coding", false)
                                      ->set("interlace", false)
                                      ->set("strip", true)));
    } catch (const vips::VError& e) {
        return fail("jpeg: " + vips_error_text(e));
    }
}

Result<std::string> encode_png(const Picture& picture) {
    auto prepared = prepare_for_png(picture);
    if (!prepared) {
        return tl::unexpected(prepared.error());
    }
    try {
        const vips::VImage& image = PictureAccess::image(*prepared);
        // The saver call takes over this option list and frees it, so the list serves one call
        // only.
        vips::VOption* options = vips::VImage::option()->set("compression", 6)->set("strip", true);
        if (int bits = PictureAccess::palette_bits(*prepared); bits > 0) {
            // The picture holds at most the palette's colours, so quantising loses nothing.
            options->set("palette", true)->set("bitdepth", bits)->set("dither", 0.0);
        }
        return take_blob(image.pngsave_buffer(options));
    } catch (const vips::VError& e) {
        return fail("png: " + vips_error_text(e));
    }
}

} // namespace platform::image
