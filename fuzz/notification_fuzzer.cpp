// Webhook bodies: whatever decodes re-encodes to JSON that decodes to the same records, and the
// bounded encoder agrees with the unbounded one.
#include "fuzz_check.h"
#include "structs/decode.h"
#include "structs/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto json = fuzz::as_text(data, size);
    auto first = structs::DecodeMinioParam(json);
    // A record limit counts every "Records" list of the input (a later duplicate key replaces an
    // earlier list, but both were parsed), so it may refuse more than the records kept.
    auto limited = structs::DecodeMinioParam(json, structs::DecodeLimits{.max_records = 2});
    if (!first) {
        FUZZ_CHECK(!limited);
        return 0;
    }
    const std::size_t records = first->Records ? first->Records->size() : 0;
    if (records > 2) {
        FUZZ_CHECK(!limited && limited.error().code == 413);
    }
    if (limited) {
        FUZZ_CHECK(*limited == *first);
    }

    const std::string encoded = structs::EncodeMinioParam(*first);
    auto second = structs::DecodeMinioParam(encoded);
    FUZZ_CHECK(second.has_value());
    FUZZ_CHECK(*second == *first);
    FUZZ_CHECK(structs::EncodeMinioParam(*second) == encoded);

    auto bounded = structs::EncodeMinioParam(*first, encoded.size());
    FUZZ_CHECK(bounded && *bounded == encoded);
    FUZZ_CHECK(!structs::EncodeMinioParam(*first, encoded.size() - 1));
    return 0;
}
