/*
 * Works out the size a picture is scaled to for a transformation, and how the result is then cut
 * or padded to the box. shape_job sets the framing on the job at once but leaves the size to a
 * callback, because the stored size is known only when that runs. The callback turns the stored
 * size upright, applies transform_target, and turns the answer back, so the fitting rules deal
 * with upright sizes only.
 */
#include "service/proxy/transform_job.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace service {

namespace image = platform::image;

namespace {

std::int64_t at_least_one(double side) {
    // Keeps a very thin picture from vanishing: 1000x2 scaled by 0.1 gives 100x1, not 100x0.
    return std::max<std::int64_t>(1, std::llround(side));
}

// Where the box lies for a gravity: 0 left or top, 1 right or bottom.
void place(image::Framing& framing, Gravity gravity) {
    switch (gravity) {
    case Gravity::north:
        framing.y = 0;
        break;
    case Gravity::south:
        framing.y = 1;
        break;
    case Gravity::east:
        framing.x = 1;
        break;
    case Gravity::west:
        framing.x = 0;
        break;
    case Gravity::north_east:
        framing.x = 1;
        framing.y = 0;
        break;
    case Gravity::north_west:
        framing.x = 0;
        framing.y = 0;
        break;
    case Gravity::south_east:
        framing.x = 1;
        framing.y = 1;
        break;
    case Gravity::south_west:
        framing.x = 0;
        framing.y = 1;
        break;
    case Gravity::center:
    case Gravity::smart:
        break;
    }
}

bool both_sides(const Transform& t) {
    return t.width > 0 && t.height > 0;
}

// The scale that fits the upright picture inside the sides given.
double fit_scale(const Transform& t, image::Size upright) {
    // Stays infinite when neither side is given; transform_target returns before calling in that
    // case. For 1000x500 in a 300x300 box the scales are 0.3 and 0.6, and the smaller gives
    // 300x150.
    double scale = std::numeric_limits<double>::infinity();
    if (t.width > 0) {
        scale = std::min(scale, static_cast<double>(t.width) / static_cast<double>(upright.width));
    }
    if (t.height > 0) {
        scale =
            std::min(scale, static_cast<double>(t.height) / static_cast<double>(upright.height));
    }
    return scale;
}

image::Size scaled(image::Size upright, double scale) {
    return {at_least_one(static_cast<double>(upright.width) * scale),
            at_least_one(static_cast<double>(upright.height) * scale)};
}

bool lies_on_its_side(std::int64_t orientation) {
    // EXIF orientations 5 to 8 include a quarter turn, which swaps width and height.
    return orientation >= 5 && orientation <= 8;
}

} // namespace

image::Size upright_size(image::Size stored, std::int64_t orientation) {
    // The swap is its own inverse, so shape_job uses this function in both directions.
    return lies_on_its_side(orientation) ? image::Size{stored.height, stored.width} : stored;
}

image::Size transform_target(const Transform& t, image::Size upright) {
    if (t.width <= 0 && t.height <= 0) {
        return upright;
    }
    switch (t.mode) {
    case FitMode::crop:
        // No scaling for a crop: the framing set by shape_job does the cutting.
        return upright;
    case FitMode::scale:
        if (both_sides(t)) {
            return {t.width, t.height};
        }
        // With one side missing, scale and fill have no full box to meet and fall through to the
        // proportional fit at the end.
        break;
    case FitMode::fill:
        if (both_sides(t)) {
            // The larger ratio covers the box: 1000x500 for 300x300 takes 0.6 and becomes 600x300,
            // leaving 300 columns to cut.
            const double cover =
                std::max(static_cast<double>(t.width) / static_cast<double>(upright.width),
                         static_cast<double>(t.height) / static_cast<double>(upright.height));
            const image::Size size = scaled(upright, cover);
            // Whatever the rounding does, the picture must not end up smaller than the box to be
            // cut from it.
            return {std::max(size.width, t.width), std::max(size.height, t.height)};
        }
        break;
    case FitMode::limit: {
        const double scale = fit_scale(t, upright);
        return scale >= 1 ? upright : scaled(upright, scale);
    }
    case FitMode::fit:
    case FitMode::pad:
        break;
    }
    return scaled(upright, fit_scale(t, upright));
}

void shape_job(image::PictureJob& job, const Transform& t, std::int64_t orientation,
               bool pass_through_unchanged) {
    const bool framed = (t.mode == FitMode::crop && (t.width > 0 || t.height > 0)) ||
                        ((t.mode == FitMode::fill || t.mode == FitMode::pad) && both_sides(t));
    if (framed) {
        image::Framing framing;
        framing.box = {t.width, t.height}; // a side not given is the picture's own (crop)
        framing.kind = t.mode == FitMode::pad        ? image::Framing::Kind::pad
                       : t.gravity == Gravity::smart ? image::Framing::Kind::smart_cut
                                                     : image::Framing::Kind::cut;
        place(framing, t.gravity);
        framing.background = t.background;
        // JPEG has no alpha channel to keep.
        framing.keep_alpha = job.output != image::Output::Jpeg;
        job.framing = framing;
    }
    // Captures by value, because the job may call this after shape_job has returned and its
    // arguments are gone.
    job.target = [t, orientation, framed,
                  pass_through_unchanged](image::Size stored) -> std::optional<image::Size> {
        const image::Size upright = upright_size(stored, orientation);
        const image::Size target = transform_target(t, upright);
        // A framed picture is processed even at an unchanged size, since it still has to be cut or
        // padded.
        if (target == upright && !framed && pass_through_unchanged) {
            return std::nullopt;
        }
        return upright_size(target, orientation); // back to the stored orientation
    };
}

} // namespace service
