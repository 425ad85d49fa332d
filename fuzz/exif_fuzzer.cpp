// The EXIF orientation reader on JPEG and TIFF bytes. Checks: an entry's kind agrees with its
// type name and values, and the orientation read is the entry's first value.
#include <string>

#include "fuzz_check.h"
#include "platform/exif/exif.h"
#include "platform/log/logger.h"
#include "service/thumbs/orientation.h"

namespace {

bool integer_type(std::string_view type) {
    for (std::string_view t : {"byte", "short", "long", "sbyte", "sshort", "slong"}) {
        if (type == t) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::as_text(data, size);
    const auto orientation = service::readOrientation(bytes);
    const auto entry = platform::exif::find_tag(bytes, platform::exif::kOrientation);
    if (!entry) {
        FUZZ_CHECK(orientation == 0);
        if (platform::exif::lookup_failure(entry.error()) ==
            platform::exif::LookupFailure::TagNotPresent) {
            FUZZ_CHECK(!entry.error().message.empty());
        }
        return 0;
    }
    FUZZ_CHECK(entry->integer == integer_type(entry->type));
    if (!entry->integer) {
        FUZZ_CHECK(entry->values.empty());
        FUZZ_CHECK(!entry->first_int());
        FUZZ_CHECK(orientation == 0);
        return 0;
    }
    const auto first = entry->first_int();
    FUZZ_CHECK(first.has_value());
    FUZZ_CHECK(first->has_value() == !entry->values.empty());
    FUZZ_CHECK(orientation == first->value_or(0));
    return 0;
}
