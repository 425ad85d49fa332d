#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// The eight ways a picture can lie, undone. W x H is the source size and (u, v) a source pixel
// counted from the top-left corner; each turn moves it to one destination pixel.
enum class Turn {
    MirrorLeftRight, // (W-1-u, v)
    Rotate180,       // (W-1-u, H-1-v)
    MirrorTopBottom, // (u, H-1-v)
    Transpose,       // (v, u), H x W
    Rotate90,        // (H-1-v, u), H x W: a quarter turn clockwise
    Transverse,      // (H-1-v, W-1-u), H x W
    Rotate270,       // (v, W-1-u), H x W: a quarter turn counter-clockwise
};

// A new picture: `picture` turned, as 8-bit RGBA. 16-bit bands keep their high byte, grey
// becomes RGB, and a picture without alpha comes out opaque. The source is not changed.
Result<Picture> turn(const Picture& picture, Turn how);

// The pixels of `picture` as 8-bit RGBA, row by row, read as turn() reads them.
Result<std::string> rgba_pixels(const Picture& picture);

} // namespace platform::image
