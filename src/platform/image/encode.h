#pragma once

#include <string>

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// Encoders write no metadata (no EXIF, so viewers do not turn the picture a second time, and
// no ICC profile). An encoder failure is an error value.

// The layout a picture is stored in as a PNG:
//   - a palette PNG still as decoded: palette again, at its own index depth;
//   - grey without alpha, 8 or 16 bits: grey of the same depth;
//   - grey with alpha: RGBA of the same depth;
//   - RGBA whose pixels are all opaque: RGB of the same depth, else RGBA.
// So a resampled palette PNG (16-bit after resize) comes out 16-bit RGB or RGBA, and a turned
// picture (8-bit RGBA) 8-bit RGB or RGBA.
Result<Picture> prepare_for_png(const Picture& picture);

// The layout a picture is stored in as a JPEG: grey without alpha stays one 8-bit component;
// everything else becomes three 8-bit components (alpha dropped as over black, 16-bit bands
// keep their high byte).
Result<Picture> prepare_for_jpeg(const Picture& picture);

// Baseline JPEG (no progressive scans) with the standard quantisation tables scaled for
// `quality` (1 to 100) and 4:2:0 chroma subsampling for colour. Sides of 65500 pixels or more
// are refused by the codec.
Result<std::string> encode_jpeg(const Picture& picture, int quality = 75);

// PNG with the codec's default compression (level 6) and filter choice.
Result<std::string> encode_png(const Picture& picture);

} // namespace platform::image
