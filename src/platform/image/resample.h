#pragma once

#include "platform/core/error.h"
#include "platform/image/picture.h"

namespace platform::image {

// The size a source of `source` pixels is resampled to when `asked` is wanted. A 0 (or
// negative) side is not asked for and follows the other side's scale: with sx = W / w' and
// sy = H / h', a side not asked for takes the other's factor (both 1 when neither is asked)
// and becomes the integer part of (its source side / factor + 0.7). So 4000x3000 asked 0x200
// gives 267x200, and the proxy's "width w, height by the same scale" is fit_size(s, {w, 0}).
// When the result equals `source`, the pipeline passes the decoded picture through unresampled.
Size fit_size(Size source, Size asked);

} // namespace platform::image
