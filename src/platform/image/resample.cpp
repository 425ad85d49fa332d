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

vips::VImage resize_lazily(vips::VImage in, int palette_bits, Size target) {
    const VipsBandFormat format = in.format();
    const VipsInterpretation interpretation = in.interpretation();
    const bool alpha = has_alpha(in);
    if (alpha) {
        // Premultiplied, then back to the picture's own format: the reducers' vector paths
        // work on integer pixels, and run several times faster than on premultiply's floats.
        in = in.premultiply().cast(format);
    }
    const double hscale = static_cast<double>(target.width) / in.width();
    const double vscale = static_cast<double>(target.height) / in.height();
    // Shrinking: a box pre-shrink by whole factors to no less than twice the target (gap 2), then
    // Lanczos-3 for what remains.
    vips::VImage out = in.resize(hscale, vips::VImage::option()
                                             ->set("vscale", vscale)
                                             ->set("kernel", VIPS_KERNEL_LANCZOS3)
                                             ->set("gap", 2.0));
    if (alpha) {
        out = out.unpremultiply().rint().cast(format);
    }
    if (out.width() != target.width || out.height() != target.height) {
        throw vips::VError(fmt::format("got {}x{} for {}x{}", out.width(), out.height(),
                                       target.width, target.height));
    }
    if (palette_bits > 0 && format == VIPS_FORMAT_UCHAR) {
        // A resampled palette PNG is stored like any 16-bit colour picture.
        return (out.cast(VIPS_FORMAT_USHORT) * 257)
            .cast(VIPS_FORMAT_USHORT)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    }
    return out.copy(vips::VImage::option()->set("interpretation", interpretation));
}

} // namespace platform::image
