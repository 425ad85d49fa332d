#pragma once

#include <cstdint>
#include <string_view>

#include "platform/core/error.h"
#include <optional>

#include "platform/image/picture.h"
#include "platform/image/turn.h"

namespace service {

using Picture = platform::image::Picture;

// The EXIF Orientation of a file's bytes (JPEG APP1 or TIFF data), 0 when there is no usable
// value. Never fails: no EXIF data, damaged data or another format give 0 silently; a missing
// tag or a tag of a non-integer type gives 0 after one error line; an integer tag without a
// value gives 0 silently.
std::int64_t readOrientation(std::string_view bytes);

// `picture` turned upright by `orientation`: 2 mirrored left-right, 3 rotate180, 4 mirrored
// top-bottom, 5 transposed, 6 rotate90, 7 transversed, 8 rotate270; the turned picture is
// 8-bit RGBA, and 5 to 8 swap width and height. Every other value gives the very same picture
// back, untouched and not copied. Errors only when the image library cannot build the result.
platform::Result<Picture> applyOrientation(const Picture& picture, std::int64_t orientation);

// The turn applyOrientation makes for `orientation`; nothing for values that leave the picture
// as it is.
std::optional<platform::image::Turn> orientation_turn(std::int64_t orientation);

// New pictures, 8-bit RGBA. rotate90 turns a quarter clockwise (source pixel (u, v) goes to
// (H-1-v, u)), rotate180 half a turn ((W-1-u, H-1-v)), rotate270 a quarter counter-clockwise
// ((v, W-1-u)).
platform::Result<Picture> rotate90(const Picture& picture);
platform::Result<Picture> rotate180(const Picture& picture);
platform::Result<Picture> rotate270(const Picture& picture);

} // namespace service
