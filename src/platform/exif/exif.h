#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/core/error.h"

namespace platform::exif {

inline constexpr std::uint16_t kOrientation = 0x0112;

// One EXIF entry as stored.
struct Entry {
    // The stored type in lower case: "byte", "ascii", "short", "long", "rational", "sbyte",
    // "undefined", "sshort", "slong", "srational", "float", "double" (or "unknown").
    std::string type;
    // Whether the type is byte, short or long, signed or unsigned.
    bool integer = false;
    // The values of an integer entry, in stored order; empty for other types.
    std::vector<std::int64_t> values;

    // The first value; nothing when an integer entry holds none. An entry of another type gives
    // the error "cannot convert tag type '<type>' into 'int'".
    Result<std::optional<std::int64_t>> first_int() const;
};

// Why find_tag found nothing: its error's code.
enum class LookupFailure {
    NoExif,        // no EXIF data found, or damaged beyond reading, or another format
    TagNotPresent, // EXIF data read, but without the tag
};

// The LookupFailure of one of find_tag's errors.
inline LookupFailure lookup_failure(const Error& error) {
    return static_cast<LookupFailure>(error.code);
}

// The entry `tag` of the EXIF data in `bytes`. The data is found where a JPEG keeps it (its
// APP1 segment) or at the start of TIFF-structured data ("II*\0" or "MM\0*"); only its first
// 64 KiB are read. The primary image's directories are searched (IFD0, then the Exif, GPS
// and Interoperability directories), not the thumbnail's. Never reads past `bytes`. An error
// carries its LookupFailure as its code (lookup_failure); a TagNotPresent one reads
// "exif: tag \"Orientation\" is not present".
Result<Entry> find_tag(std::string_view bytes, std::uint16_t tag);

} // namespace platform::exif
