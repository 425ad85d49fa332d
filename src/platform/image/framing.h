#pragma once

// A made picture brought to a box of its own size: cut out of it (at a place, or where libvips's
// attention strategy finds the interesting part) or framed by a background.

#include <cstdint>
#include <optional>

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

struct Framing {
    enum class Kind {
        cut,       // the box (clamped to the picture) cut out at (x, y)
        smart_cut, // the box cut out where the picture draws the eye
        pad,       // the picture placed in the box at (x, y), the rest painted
    };
    Kind kind = Kind::cut;
    Size box;
    // Where the box lies on the picture (cut) or the picture in the box (pad): 0 is the left or
    // top edge, 1 the right or bottom one, 0.5 the middle.
    double x = 0.5;
    double y = 0.5;
    // pad: the colour around the picture (0xRRGGBB); nothing: transparent when `keep_alpha` and
    // the picture has alpha, else white. A picture with alpha is flattened onto the colour when
    // it does not stay transparent. A side of the box given as 0 is the picture's own (cut).
    std::optional<std::uint32_t> background;
    bool keep_alpha = false;
};

// A new picture (8-bit when padded); the source is not changed.
Result<Picture> frame(const Picture& picture, const Framing& framing);

} // namespace platform::image
