#pragma once

// ThumbHash placeholders: a picture's colours and rough shape in about 25 bytes, from which a
// client draws a blurred preview before the picture arrives.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/core/error.h"

namespace platform::thumbhash {

// The largest side a picture may have; callers shrink it to fit first.
inline constexpr int kMaxSide = 100;

// The hash of a `width` x `height` picture given as RGBA bytes, row by row, not premultiplied.
// Errors: a side of 0 or over kMaxSide, or fewer or more bytes than the sides say.
Result<std::vector<std::uint8_t>> rgba_to_thumbhash(int width, int height,
                                                    std::span<const std::uint8_t> rgba);

} // namespace platform::thumbhash
