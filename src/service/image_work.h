#pragma once

#include <chrono>
#include <cstdint>

#include "platform/core/sizes.h"
#include "platform/image/picture.h"

namespace service {

// Limits of the picture work shared by thumbnails and the image proxy, read from the
// configuration at each use.
struct ImageLimits {
    // Downloads larger than this are refused (max_source_bytes, default 256 MiB).
    std::size_t max_source_bytes = 256 * platform::kMiB;
    // Pictures with more pixels are refused before decoding (max_source_pixels).
    std::uint64_t max_source_pixels = 268402689;
};
ImageLimits image_limits();

// Decoding, resampling and encoding run at most `image_threads` at once in the whole process
// (default: the machine's cores), whatever number of jobs and requests want to: the CPU is the
// bound, and more at once would only hold more decoded pictures in memory.
int image_threads();

// Holds one slot of picture work for its lifetime.
class ImageWorkSlot {
public:
    ImageWorkSlot();
    ~ImageWorkSlot();
    ImageWorkSlot(const ImageWorkSlot&) = delete;
    ImageWorkSlot& operator=(const ImageWorkSlot&) = delete;
};

} // namespace service
