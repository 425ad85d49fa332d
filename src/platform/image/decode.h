#pragma once

#include <cstdint>

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// Limits and scale choices of decoding. Pictures are decoded by the pipeline alone
// (pipeline.h's make_picture): there is no other way in.

// The largest source we decode by default: 16383 x 16383 pixels.
inline constexpr std::uint64_t kDefaultMaxSourcePixels = 16383ULL * 16383ULL;

// A refusal when width x height is over `max_pixels` ("picture too large: ...").
Status check_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels);

// The JPEG shrink-on-load factor for `target`: the largest of 1, 2, 4 and 8 whose scaled
// decode (each side rounded down, as the loader does) is still at least `target` on each axis
// that is not 0, and at least one pixel on both.
int jpeg_shrink_for(Size source, Size target);

} // namespace platform::image
