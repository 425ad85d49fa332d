#include "platform/image/resample.h"

#include <fmt/format.h>

#include "platform/image/decode.h"
#include "platform/image/vips_picture.h"

namespace platform::image {

namespace {

// Beyond this, sides are nonsense from configuration or requests; keeping them small keeps
// the double to integer conversion defined. resize() refuses them anyway.
constexpr double kSideCap = 1U << 30U;

std::int64_t scaled_side(std::int64_t source_side, double factor) {
    double side = static_cast<double>(source_side) / factor + 0.7;
    if (!(side < kSideCap)) { // also catches NaN
        return static_cast<std::int64_t>(kSideCap);
    }
    return static_cast<std::int64_t>(side);
}

bool has_alpha(const vips::VImage& image) {
    return image.bands() == 2 || image.bands() == 4;
}

vips::VOption* lanczos3() {
    // gap 2: a box pre-shrink by whole factors to no less than twice the target, as resize does.
    return vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)->set("gap", 2.0);
}

// The Lanczos-3 reduction libvips's resize makes, in two vertical passes: for 8-bit pictures
// libvips 8.14 runs its vertical reducer on vector code and its horizontal one on plain loops,
// so the horizontal pass is made vertical by turning the (already reduced) picture a quarter and
// back. Same kernel and sizes; pixels within one level of rounding of resize's. For 8-bit
// pictures shrunk on both axes only (float pictures gain nothing: neither reducer is vectorised).
vips::VImage reduce_by_vertical_passes(const vips::VImage& in, double hshrink, double vshrink) {
    vips::VImage out = vshrink > 1 ? in.reducev(vshrink, lanczos3()) : in;
    if (hshrink > 1) {
        // Turning needs random access: the narrow intermediate is computed first.
        out =
            out.copy_memory().rot(VIPS_ANGLE_D90).reducev(hshrink, lanczos3()).rot(VIPS_ANGLE_D270);
    }
    return out;
}

} // namespace

Size fit_size(Size source, Size asked) {
    bool width_asked = asked.width > 0;
    bool height_asked = asked.height > 0;
    if (!width_asked && !height_asked) {
        return source;
    }
    double sx =
        width_asked ? static_cast<double>(source.width) / static_cast<double>(asked.width) : 0;
    double sy =
        height_asked ? static_cast<double>(source.height) / static_cast<double>(asked.height) : 0;
    if (!width_asked) {
        return {scaled_side(source.width, sy), asked.height};
    }
    if (!height_asked) {
        return {asked.width, scaled_side(source.height, sx)};
    }
    return asked;
}

Result<Picture> resize(const Picture& picture, Size target) {
    if (PictureAccess::empty(picture)) {
        return fail("resize: empty picture");
    }
    if (target == picture.size()) {
        return picture;
    }
    if (target.width < 1 || target.height < 1 ||
        static_cast<std::uint64_t>(target.width) * static_cast<std::uint64_t>(target.height) >
            kDefaultMaxSourcePixels) {
        return fail(
            fmt::format("resize: target size {}x{} out of range", target.width, target.height));
    }
    try {
        vips::VImage in = PictureAccess::image(picture);
        const VipsBandFormat format = in.format();
        const VipsInterpretation interpretation = in.interpretation();
        bool alpha = has_alpha(in);
        if (alpha) {
            in = in.premultiply();
        }
        const double hscale = static_cast<double>(target.width) / in.width();
        const double vscale = static_cast<double>(target.height) / in.height();
        vips::VImage out = in.format() == VIPS_FORMAT_UCHAR && hscale <= 1 && vscale <= 1
                               ? reduce_by_vertical_passes(in, 1 / hscale, 1 / vscale)
                               : in.resize(hscale, vips::VImage::option()
                                                       ->set("vscale", vscale)
                                                       ->set("kernel", VIPS_KERNEL_LANCZOS3));
        if (alpha) {
            out = out.unpremultiply().rint().cast(format);
        }
        if (out.width() != target.width || out.height() != target.height) {
            return fail(fmt::format("resize: got {}x{} for {}x{}", out.width(), out.height(),
                                    target.width, target.height));
        }
        if (PictureAccess::palette_bits(picture) > 0 && format == VIPS_FORMAT_UCHAR) {
            // A resampled palette PNG is stored like any 16-bit colour picture.
            out =
                (out.cast(VIPS_FORMAT_USHORT) * 257)
                    .cast(VIPS_FORMAT_USHORT)
                    .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
        } else {
            out = out.copy(vips::VImage::option()->set("interpretation", interpretation));
        }
        // Results are thumbnail-sized: computing them now shows errors here and gives later
        // steps (turning needs random access) a picture in memory.
        return PictureAccess::wrap(out.copy_memory());
    } catch (const vips::VError& e) {
        return fail("resize: " + vips_error_text(e));
    }
}

} // namespace platform::image
