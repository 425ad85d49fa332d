#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// Encoders of the formats browsers take beside JPEG and PNG. Like the others they write no
// metadata. The picture goes out as 8-bit RGB, or RGBA when some pixel is not opaque (grey
// becomes RGB: both formats store colour anyway).

// Lossy WebP at `quality` (1 to 100) with the encoder's `effort` (0 fastest to 6 smallest).
// Sides above 16383 pixels are refused by the codec.
Result<std::string> encode_webp(const Picture& picture, int quality, int effort);

// Lossy AVIF (AV1 in HEIF) at `quality` (1 to 100) with the encoder's `effort` (0 fastest to
// 9 smallest), 4:2:0 chroma.
Result<std::string> encode_avif(const Picture& picture, int quality, int effort);

// GIF through the image library's palette quantiser (256 colours at most, dithered). A picture
// of stacked frames with "page-height" set goes out animated, with its "delay" and "loop".
Result<std::string> encode_gif(const Picture& picture);

// Whether the image library can encode the format (it tries a small picture): the bundle can
// do both, a system libvips may lack either encoder.
bool can_encode_webp();
bool can_encode_avif();
bool can_encode_gif();

} // namespace platform::image
