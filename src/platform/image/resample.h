#pragma once

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// The size a source of `source` pixels is resampled to when `asked` is wanted. A 0 (or
// negative) side is not asked for and follows the other side's scale: with sx = W / w' and
// sy = H / h', a side not asked for takes the other's factor (both 1 when neither is asked)
// and becomes the integer part of (its source side / factor + 0.7). So 4000x3000 asked 0x200
// gives 267x200, and the proxy's "width w, height by the same scale" is fit_size(s, {w, 0}).
// When the result equals `source`, the picture passes through unchanged (see resize).
Size fit_size(Size source, Size asked);

// The picture resampled to exactly `target` by libvips's resize with the three-lobe Lanczos
// kernel, alpha premultiplied while filtering. Shrinking: a box pre-shrink by whole factors to
// no less than twice the target, then Lanczos-3 widened by what remains of the factor.
// A target equal to the picture's size gives the very same picture back: no resampling and no
// change of layout. Otherwise the layout stays, except that a palette PNG comes out as 16-bit
// RGB or RGBA. Sides below 1 or targets above kDefaultMaxSourcePixels (decode.h) are errors.
Result<Picture> resize(const Picture& picture, Size target);

} // namespace platform::image
