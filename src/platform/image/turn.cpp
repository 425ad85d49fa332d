/*
 * Turns a picture into one of eight-bit RGBA in a new orientation, or hands out its RGBA bytes.
 * Both entry points refuse an empty picture first, then normalise through to_rgba8(), so they
 * agree on every pixel value. The libvips operations only build a pipeline; the pixels are
 * computed at copy_memory() or write_to_memory(), inside the try blocks that turn a VError into a
 * failed result.
 */
#include "platform/image/turn.h"

#include "platform/core/c_handle.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

// 8-bit RGBA, read the way a generic colour access reads it: high bytes of 16-bit bands,
// grey copied into red, green and blue, opaque alpha added where there is none.
vips::VImage to_rgba8(vips::VImage image) {
    // The shift has to precede the cast, which would otherwise clip values above 255: 0x1234
    // becomes 0x12, not 255.
    if (image.format() == VIPS_FORMAT_USHORT) {
        image = (image >> 8).cast(VIPS_FORMAT_UCHAR);
    } else if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    }
    if (image.bands() <= 2) {
        vips::VImage grey = image[0];
        vips::VImage rgb = vips::VImage::bandjoin({grey, grey, grey});
        image = image.bands() == 2 ? rgb.bandjoin(image[1]) : rgb;
    }
    if (image.bands() == 3) {
        image = image.bandjoin_const({255});
    }
    // Bands beyond the fourth are dropped. The copy only relabels the picture as sRGB and converts
    // no values.
    return image.extract_band(0, vips::VImage::option()->set("n", 4))
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

vips::VImage turned(const vips::VImage& image, Turn how) {
    switch (how) {
    case Turn::MirrorLeftRight:
        return image.flip(VIPS_DIRECTION_HORIZONTAL);
    case Turn::Rotate180:
        return image.rot(VIPS_ANGLE_D180);
    case Turn::MirrorTopBottom:
        return image.flip(VIPS_DIRECTION_VERTICAL);
    case Turn::Transpose:
        // The quarter turn takes (u, v) to (H-1-v, u); mirroring across the new width H then gives
        // (v, u). Transverse works likewise from (v, W-1-u).
        return image.rot(VIPS_ANGLE_D90).flip(VIPS_DIRECTION_HORIZONTAL);
    case Turn::Rotate90:
        return image.rot(VIPS_ANGLE_D90);
    case Turn::Transverse:
        return image.rot(VIPS_ANGLE_D270).flip(VIPS_DIRECTION_HORIZONTAL);
    case Turn::Rotate270:
        return image.rot(VIPS_ANGLE_D270);
    }
    return image;
}

} // namespace

Result<Picture> turn(const Picture& picture, Turn how) {
    if (PictureAccess::empty(picture)) {
        return fail("turn: empty picture");
    }
    try {
        vips::VImage out = turned(to_rgba8(PictureAccess::image(picture)), how);
        // The copy runs the pipeline now, so the result no longer reads from the source. It is
        // wrapped with palette_bits 0, since its pixels are no longer palette data as decoded.
        return PictureAccess::wrap(out.copy_memory());
    } catch (const vips::VError& e) {
        return fail("turn: " + vips_error_text(e));
    }
}

Result<std::string> rgba_pixels(const Picture& picture) {
    if (PictureAccess::empty(picture)) {
        return fail("rgba: empty picture");
    }
    try {
        const vips::VImage rgba = to_rgba8(PictureAccess::image(picture));
        std::size_t size = 0;
        // g_free'd, as everything libvips hands out.
        const CHandle<void, g_free> pixels(rgba.write_to_memory(&size));
        return std::string(static_cast<const char*>(pixels.get()), size);
    } catch (const vips::VError& e) {
        return fail("rgba: " + vips_error_text(e));
    }
}

} // namespace platform::image
