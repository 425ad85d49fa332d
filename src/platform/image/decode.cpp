#include "platform/image/decode.h"

#include <algorithm>

namespace platform::image {

int jpeg_shrink_for(Size source, Size target) {
    if (target.width <= 0 && target.height <= 0) {
        return 1;
    }
    for (int shrink : {8, 4, 2}) {
        // The loader rounds each scaled side down, and a side it would shrink to nothing fails
        // its own sanity check, which aborts the process: every side must keep one pixel.
        auto scaled = [shrink](std::int64_t side) { return side / shrink; };
        bool wide_enough = scaled(source.width) >= std::max<std::int64_t>(target.width, 1);
        bool high_enough = scaled(source.height) >= std::max<std::int64_t>(target.height, 1);
        if (wide_enough && high_enough) {
            return shrink;
        }
    }
    return 1;
}

} // namespace platform::image
