// Request-body gunzip with its output bound. The first two bytes choose the bound; the rest is
// the stream. Checks: output never passes the bound, and the bounded result agrees with one
// taken under a larger bound (same bytes when they fit, "too large" when they do not).
#include "fuzz_check.h"
#include "platform/gzip/gunzip.h"

using platform::gzip::GunzipError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t bound = (std::size_t{data[0]} << 8 | data[1]) * 64;
    const auto stream = fuzz::as_text(data + 2, size - 2);
    constexpr std::size_t kLarge = 4 << 20;

    const auto bounded = platform::gzip::gunzip(stream, bound);
    const auto large = platform::gzip::gunzip(stream, kLarge);
    if (bounded) {
        FUZZ_CHECK(bounded->size() <= bound);
        FUZZ_CHECK(large && *large == *bounded);
        return 0;
    }
    FUZZ_CHECK(!bounded.error().message.empty());
    if (large) {
        FUZZ_CHECK(large->size() > bound && bounded.error().kind == GunzipError::TooLarge);
    } else if (large.error().kind == GunzipError::TooLarge) {
        FUZZ_CHECK(bounded.error().kind == GunzipError::TooLarge);
    }
    return 0;
}
