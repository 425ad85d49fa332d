// The image layer on untrusted bytes: the header read and the decoders from memory, under a
// pixel limit. Checks: nothing over the limit is decoded; a decoded picture has the size its
// header gave (or, decoded for a smaller target, at least that target) and a layout whose bytes
// stay within the limit; a picture that decodes also passes the streaming check.
#include <cstdint>

#include "fuzz_check.h"
#include "platform/image/decode.h"
#include "platform/image/runtime.h"
#include "platform/log/logger.h"
#include "service/orientation.h"

namespace {

namespace image = platform::image;

// Small enough that a hostile header cannot make a run take long or much memory.
constexpr std::uint64_t kMaxPixels = 1 << 20;

void check_picture(const image::Picture& picture) {
    const auto pixels =
        static_cast<std::uint64_t>(picture.width()) * static_cast<std::uint64_t>(picture.height());
    FUZZ_CHECK(picture.width() > 0 && picture.height() > 0 && pixels <= kMaxPixels);
    const auto layout = picture.layout();
    FUZZ_CHECK(layout.bands >= 1 && layout.bands <= 4);
    FUZZ_CHECK(layout.bits == 8 || layout.bits == 16);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(image::init({.parallel_jobs = 1, .cores = 1}).has_value());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    const auto header = image::read_size(bytes);
    const auto decoded = image::decode_any(bytes, {.max_source_pixels = kMaxPixels});
    const auto verified = image::verify_decodes(bytes, kMaxPixels);
    if (!header) {
        FUZZ_CHECK(!decoded && !verified);
        return 0;
    }
    const bool fits =
        static_cast<std::uint64_t>(header->width) * static_cast<std::uint64_t>(header->height) <=
        kMaxPixels;
    if (!fits) {
        FUZZ_CHECK(!decoded && !verified);
        return 0;
    }
    if (!decoded) {
        return 0;
    }
    check_picture(*decoded);
    FUZZ_CHECK(decoded->size() == *header);
    FUZZ_CHECK(verified && *verified == *header);

    // A JPEG decoded for a smaller target is shrunk on load, never below the target.
    const image::Size target{header->width / 5, header->height / 3};
    const auto shrunk =
        image::decode_any(bytes, {.max_source_pixels = kMaxPixels, .target = target});
    FUZZ_CHECK(shrunk.has_value());
    check_picture(*shrunk);
    FUZZ_CHECK(shrunk->width() >= target.width && shrunk->height() >= target.height);
    FUZZ_CHECK(shrunk->width() <= header->width && shrunk->height() <= header->height);

    // Turned upright by its own orientation, as thumbnails and the proxy do.
    const auto upright = service::applyOrientation(*decoded, service::readOrientation(bytes));
    if (upright) {
        check_picture(*upright);
    }
    return 0;
}
