/*
 * Encodes pictures as WebP, AVIF and GIF through libvips. Each encoder refuses an empty picture,
 * sends the rest through one shared conversion to 8-bit sRGB, and turns a VError into an error
 * value. The can_encode functions look the saver up by name and then run the same encoder on a
 * small square. They keep no result, so every successful lookup costs an encoding.
 */
#include "platform/image/encode_web.h"

#include <algorithm>
#include <memory>

#include "platform/image/source.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

// 8-bit sRGB with three bands, or four when some pixel is not opaque.
vips::VImage eight_bit_colour(vips::VImage image) {
    const bool sixteen = image.format() == VIPS_FORMAT_USHORT;
    if (sixteen) {
        // A cast alone would clip every sample above 255 to white; the shift maps 65535 to 255 and
        // 0x1234 to 0x12.
        image = (image >> 8).cast(VIPS_FORMAT_UCHAR);
    } else if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    // Grey is repeated into three bands and its alpha put at index 3, where the opacity test below
    // looks for it.
    if (image.bands() <= 2) {
        vips::VImage grey = image[0];
        image = image.bands() == 2 ? vips::VImage::bandjoin({grey, grey, grey, image[1]})
                                   : vips::VImage::bandjoin({grey, grey, grey});
    } else if (image.bands() > 4) {
        image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    }
    // An alpha band that hides nothing only costs bytes.
    if (image.bands() == 4 && image[3].min() >= 255) {
        image = image.extract_band(0, vips::VImage::option()->set("n", 3));
    }
    // The copy has a header of its own. Without it, removing the field could change the caller's
    // picture, as VImage values share one image by reference.
    vips::VImage out =
        image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    // The pixels stand upright already: an orientation left from the source would go into
    // AVIF's rotation property, and readers would turn the picture a second time.
    out.remove("orientation");
    return out;
}

// A small grey square, to try an encoder on.
Picture probe_picture() {
    // Adding a constant yields float samples, hence the cast back to 8 bits. The single band also
    // takes the probe through the grey-to-RGB step.
    return PictureAccess::wrap((vips::VImage::black(16, 16) + 128).cast(VIPS_FORMAT_UCHAR));
}

} // namespace

Result<std::string> encode_webp(const Picture& picture, int quality, int effort) {
    if (PictureAccess::empty(picture)) {
        return fail("webp: empty picture");
    }
    try {
        const vips::VImage image = eight_bit_colour(PictureAccess::image(picture));
        // Settings out of range are clamped, so an effort of 9, valid for AVIF, runs as 6 here.
        return take_blob(image.webpsave_buffer(vips::VImage::option()
                                                   ->set("Q", std::clamp(quality, 1, 100))
                                                   ->set("effort", std::clamp(effort, 0, 6))
                                                   ->set("strip", true)));
    } catch (const vips::VError& e) {
        return fail("webp: " + vips_error_text(e));
    }
}

Result<std::string> encode_avif(const Picture& picture, int quality, int effort) {
    if (PictureAccess::empty(picture)) {
        return fail("avif: empty picture");
    }
    try {
        const vips::VImage image = eight_bit_colour(PictureAccess::image(picture));
        // The compression must be named: this saver writes HEIF, and AV1 inside it is what makes
        // the result AVIF.
        return take_blob(
            image.heifsave_buffer(vips::VImage::option()
                                      ->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1)
                                      ->set("Q", std::clamp(quality, 1, 100))
                                      ->set("effort", std::clamp(effort, 0, 9))
                                      ->set("bitdepth", 8)
                                      ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)
                                      ->set("strip", true)));
    } catch (const vips::VError& e) {
        return fail("avif: " + vips_error_text(e));
    }
}

Result<std::string> encode_gif(const Picture& picture) {
    if (PictureAccess::empty(picture)) {
        return fail("gif: empty picture");
    }
    try {
        const vips::VImage image = eight_bit_colour(PictureAccess::image(picture));
        // The conversion removes no field but "orientation", so "page-height", "delay" and "loop"
        // are still on the image here.
        return take_blob(image.gifsave_buffer(vips::VImage::option()->set("strip", true)));
    } catch (const vips::VError& e) {
        return fail("gif: " + vips_error_text(e));
    }
}

bool can_encode_gif() {
    // An unknown operation name gives 0, and the probe is then never encoded.
    return vips_type_find("VipsOperation", "gifsave_buffer") != 0 &&
           encode_gif(probe_picture()).has_value();
}

bool can_encode_webp() {
    // Effort 0 is the fastest; only success counts and the bytes are dropped.
    return vips_type_find("VipsOperation", "webpsave_buffer") != 0 &&
           encode_webp(probe_picture(), 50, 0).has_value();
}

bool can_encode_avif() {
    // A libheif may read AVIF without an AV1 encoder: only an encoding tells.
    return vips_type_find("VipsOperation", "heifsave_buffer") != 0 &&
           encode_avif(probe_picture(), 50, 0).has_value();
}

} // namespace platform::image
