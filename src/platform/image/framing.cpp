/*
 * Fits a picture to a box by cutting at a relative place, cutting where libvips finds the most
 * attention, or padding with a background. frame() checks the input, settles the box sides, runs
 * one of the three and renders the result into memory. Cuts keep the picture's bands and depth,
 * while padding first converts to 8-bit sRGB.
 */
#include "platform/image/framing.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

// Turns the slack between picture and box into an offset: room 101 at 0.5 gives 50.5, rounded to
// 51. Negative room counts as 0.
int place(std::int64_t room, double at) {
    return static_cast<int>(std::lround(static_cast<double>(std::max<std::int64_t>(room, 0)) * at));
}

bool has_alpha(const vips::VImage& image) {
    return image.bands() == 2 || image.bands() == 4;
}

// 8-bit sRGB, with alpha when the picture has it.
vips::VImage to_srgb8(vips::VImage image) {
    if (image.format() == VIPS_FORMAT_USHORT) {
        image = (image >> 8).cast(VIPS_FORMAT_UCHAR);
    } else if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    // One band becomes three and two become four, so has_alpha answers the same before and after
    // the conversion.
    if (image.bands() <= 2) {
        vips::VImage grey = image[0];
        vips::VImage rgb = vips::VImage::bandjoin({grey, grey, grey});
        image = image.bands() == 2 ? rgb.bandjoin(image[1]) : rgb;
    }
    return image.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// 0xFF8000 gives {255, 128, 0}.
std::vector<double> rgb_of(std::uint32_t colour) {
    return {static_cast<double>((colour >> 16U) & 0xffU),
            static_cast<double>((colour >> 8U) & 0xffU), static_cast<double>(colour & 0xffU)};
}

vips::VImage padded(const vips::VImage& source, const Framing& framing) {
    vips::VImage image = to_srgb8(source);
    std::vector<double> around;
    // A given background colour wins over keep_alpha. The list needs one value per band: four
    // here, three once alpha is flattened below.
    if (framing.keep_alpha && !framing.background && has_alpha(image)) {
        around = {0, 0, 0, 0};
    } else {
        around = rgb_of(framing.background.value_or(0xffffffU));
        if (has_alpha(image)) {
            // Flattening onto the surrounding colour lets half-transparent edges blend into the
            // padding.
            image = image.flatten(vips::VImage::option()->set("background", around))
                        .cast(VIPS_FORMAT_UCHAR);
        }
    }
    // A picture larger than the box is not shrunk: at width 300 in a box of 200 the offset is 0
    // and the right 100 columns are lost.
    const auto left = place(framing.box.width - image.width(), framing.x);
    const auto top = place(framing.box.height - image.height(), framing.y);
    return image.embed(
        left, top, static_cast<int>(framing.box.width), static_cast<int>(framing.box.height),
        vips::VImage::option()->set("extend", VIPS_EXTEND_BACKGROUND)->set("background", around));
}

} // namespace

Result<Picture> frame(const Picture& picture, const Framing& framing) {
    if (PictureAccess::empty(picture)) {
        return fail("frame: empty picture");
    }
    // Only the cuts read 0 as the picture's own side; padding uses the box as given.
    if (framing.kind == Framing::Kind::pad && (framing.box.width < 1 || framing.box.height < 1)) {
        return fail("frame: empty box");
    }
    try {
        const vips::VImage& image = PictureAccess::image(picture);
        // A side of 0 is the picture's own.
        const std::int64_t box_width = framing.box.width > 0 ? framing.box.width : image.width();
        const std::int64_t box_height =
            framing.box.height > 0 ? framing.box.height : image.height();
        // Keeps the cut inside the picture: a 500 x 0 box on a 300 x 200 picture becomes 300 x
        // 200, at offset 0.
        const int width = static_cast<int>(std::min<std::int64_t>(box_width, image.width()));
        const int height = static_cast<int>(std::min<std::int64_t>(box_height, image.height()));
        vips::VImage out;
        switch (framing.kind) {
        case Framing::Kind::cut:
            out = image.extract_area(place(image.width() - width, framing.x),
                                     place(image.height() - height, framing.y), width, height);
            break;
        case Framing::Kind::smart_cut:
            // The strategy picks the place itself; x and y play no part.
            out = image.smartcrop(
                width, height,
                vips::VImage::option()->set("interesting", VIPS_INTERESTING_ATTENTION));
            break;
        case Framing::Kind::pad:
            out = padded(image, framing);
            break;
        }
        // Runs the lazy pipeline now, so that its errors are caught here and not at a later use.
        return PictureAccess::wrap(out.copy_memory());
    } catch (const vips::VError& e) {
        return fail("frame: " + vips_error_text(e));
    }
}

} // namespace platform::image
