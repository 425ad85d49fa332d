#pragma once

#include <cstdint>
#include <string_view>

#include <optional>

#include "platform/image/turn.h"

namespace service {

// The EXIF Orientation of a file's bytes (JPEG APP1 or TIFF data), 0 when there is no usable
// value. Never fails: no EXIF data, damaged data or another format give 0 silently; a missing
// tag or a tag of a non-integer type gives 0 after one error line; an integer tag without a
// value gives 0 silently.
std::int64_t readOrientation(std::string_view bytes);

// The turn (a PictureJob's) that sets a picture upright by its `orientation`: 2 mirrored
// left-right, 3 rotated half a turn, 4 mirrored top-bottom, 5 transposed, 6 a quarter turn
// clockwise, 7 transversed, 8 a quarter turn counter-clockwise. Nothing for every other value,
// which leaves the picture as it is.
std::optional<platform::image::Turn> orientation_turn(std::int64_t orientation);

} // namespace service
