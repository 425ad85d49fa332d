// Request-body gunzip with its output bound. The first two bytes choose the bound; the rest is
// the stream. Checks: output never passes the bound, and the bounded result agrees with one
// taken under a larger bound (same bytes when they fit, "too large" when they do not).
#include "fuzz_check.h"
#include "platform/gzip/gunzip.h"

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
        FUZZ_CHECK(large->size() > bound && bounded.error().is(platform::ErrorKind::too_large));
    } else if (large.error().is(platform::ErrorKind::too_large)) {
        FUZZ_CHECK(bounded.error().is(platform::ErrorKind::too_large));
    }
    return 0;
}
