#include "platform/exif/exif.h"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>
#include <libexif/exif-tag.h>

#include "platform/core/c_handle.h"
#include "platform/core/text.h"

namespace platform::exif {

namespace {

using DataHandle = CHandle<ExifData, exif_data_unref>;
using LoaderHandle = CHandle<ExifLoader, exif_loader_unref>;

// EXIF data in an APP1 segment starts with this; the TIFF structure follows it.
constexpr std::string_view kExifHeader{"Exif\0\0", 6};
// libexif reads no further than an APP1 segment can hold.
constexpr std::size_t kMaxExifBlock = 0xfffe;
// We need the first value; a few more keep Entry useful without trusting stored counts.
constexpr std::size_t kMaxValues = 64;

bool is_tiff(std::string_view bytes) {
    return bytes.starts_with(std::string_view("II*\0", 4)) ||
           bytes.starts_with(std::string_view("MM\0*", 4));
}

// The EXIF block ("Exif\0\0" and the TIFF structure) of `bytes`, empty when there is none.
std::string exif_block(std::string_view bytes) {
    if (is_tiff(bytes)) {
        std::string block(kExifHeader);
        block.append(bytes.substr(0, kMaxExifBlock - kExifHeader.size()));
        return block;
    }
    LoaderHandle loader(exif_loader_new());
    if (!loader) {
        return {};
    }
    auto size = static_cast<unsigned int>(std::min<std::size_t>(bytes.size(), UINT_MAX));
    // The loader only reads from the buffer it is given; its signature lacks the const.
    auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    exif_loader_write(loader.get(), data, size);
    const unsigned char* found = nullptr;
    unsigned int found_size = 0;
    exif_loader_get_buf(loader.get(), &found, &found_size);
    if (found == nullptr || found_size == 0) {
        return {};
    }
    return {reinterpret_cast<const char*>(found), found_size};
}

std::string type_name(ExifFormat format) {
    const char* name = exif_format_get_name(format);
    return platform::ascii_lower(name != nullptr ? name : "unknown");
}

bool integer_type(ExifFormat format) {
    switch (format) {
    case EXIF_FORMAT_BYTE:
    case EXIF_FORMAT_SHORT:
    case EXIF_FORMAT_LONG:
    case EXIF_FORMAT_SBYTE:
    case EXIF_FORMAT_SSHORT:
    case EXIF_FORMAT_SLONG:
        return true;
    default:
        return false;
    }
}

std::int64_t integer_at(const unsigned char* p, ExifFormat format, ExifByteOrder order) {
    switch (format) {
    case EXIF_FORMAT_BYTE:
        return *p;
    case EXIF_FORMAT_SBYTE:
        return static_cast<signed char>(*p);
    case EXIF_FORMAT_SHORT:
        return exif_get_short(p, order);
    case EXIF_FORMAT_SSHORT:
        return exif_get_sshort(p, order);
    case EXIF_FORMAT_LONG:
        return exif_get_long(p, order);
    case EXIF_FORMAT_SLONG:
        return exif_get_slong(p, order);
    default:
        return 0;
    }
}

Entry entry_of(const ExifEntry& stored, ExifByteOrder order) {
    Entry entry{type_name(stored.format), integer_type(stored.format), {}};
    if (!entry.integer || stored.data == nullptr) {
        return entry;
    }
    const std::size_t width = exif_format_get_size(stored.format);
    const std::size_t count =
        std::min({static_cast<std::size_t>(stored.components), stored.size / width, kMaxValues});
    for (std::size_t i = 0; i < count; ++i) {
        entry.values.push_back(integer_at(stored.data + i * width, stored.format, order));
    }
    return entry;
}

std::size_t entry_count(const ExifData& data) {
    std::size_t count = 0;
    for (const ExifContent* content : data.ifd) {
        count += content != nullptr ? content->count : 0;
    }
    return count;
}

// libexif drops entries that hold no value, so an entry stored with a count of 0 is looked for
// in IFD0 itself: its stored type code, when `tag` is there. The code is any 16-bit value, most
// of which name no ExifFormat.
std::optional<std::uint16_t> empty_entry_type(std::string_view tiff, std::uint16_t tag) {
    if (tiff.size() < 8) {
        return std::nullopt;
    }
    const ExifByteOrder order =
        tiff.starts_with("II") ? EXIF_BYTE_ORDER_INTEL : EXIF_BYTE_ORDER_MOTOROLA;
    auto at = [&](std::size_t offset) {
        return reinterpret_cast<const unsigned char*>(tiff.data()) + offset;
    };
    const std::size_t ifd = exif_get_long(at(4), order);
    if (ifd > tiff.size() || tiff.size() - ifd < 2) {
        return std::nullopt;
    }
    const std::size_t count = exif_get_short(at(ifd), order);
    const std::size_t available = (tiff.size() - ifd - 2) / 12;
    for (std::size_t i = 0; i < std::min(count, available); ++i) {
        const unsigned char* raw = at(ifd + 2 + i * 12);
        if (exif_get_short(raw, order) == tag && exif_get_long(raw + 4, order) == 0) {
            return exif_get_short(raw + 2, order);
        }
    }
    return std::nullopt;
}

} // namespace

Result<std::optional<std::int64_t>> Entry::first_int() const {
    if (!integer) {
        return fail(fmt::format("cannot convert tag type '{}' into 'int'", type));
    }
    if (values.empty()) {
        return std::nullopt;
    }
    return values.front();
}

namespace {

tl::unexpected<Error> lookup_error(LookupFailure failure, std::string message) {
    return fail(ErrorKind::failed, std::move(message), static_cast<int>(failure));
}

} // namespace

Result<Entry> find_tag(std::string_view bytes, std::uint16_t tag) {
    const std::string block = exif_block(bytes);
    if (block.size() <= kExifHeader.size() || !std::string_view(block).starts_with(kExifHeader)) {
        return lookup_error(LookupFailure::NoExif, "exif: no EXIF data");
    }
    DataHandle data(exif_data_new());
    if (!data) {
        return lookup_error(LookupFailure::NoExif, "exif: out of memory");
    }
    // Read what is stored, as stored: no entries dropped or "fixed" to fit the standard.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), reinterpret_cast<const unsigned char*>(block.data()),
                        static_cast<unsigned int>(block.size()));
    const ExifByteOrder order = exif_data_get_byte_order(data.get());

    for (ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS, EXIF_IFD_INTEROPERABILITY}) {
        if (ExifEntry* found = exif_content_get_entry(data->ifd[ifd], static_cast<ExifTag>(tag))) {
            return entry_of(*found, order);
        }
    }
    const std::string_view tiff = std::string_view(block).substr(kExifHeader.size());
    if (auto code = empty_entry_type(tiff, tag)) {
        // Only a code libexif defines may become an ExifFormat: any other value is outside the
        // enumeration's range.
        if (*code < EXIF_FORMAT_BYTE || *code > EXIF_FORMAT_DOUBLE) {
            return Entry{"unknown", false, {}};
        }
        const auto format = static_cast<ExifFormat>(*code);
        return Entry{type_name(format), integer_type(format), {}};
    }
    if (entry_count(*data) == 0) {
        return lookup_error(LookupFailure::NoExif, "exif: damaged EXIF data");
    }
    const char* name = exif_tag_get_name(static_cast<ExifTag>(tag));
    return lookup_error(LookupFailure::TagNotPresent,
                        fmt::format("exif: tag \"{}\" is not present",
                                    name != nullptr ? name : fmt::format("0x{:04x}", tag)));
}

} // namespace platform::exif
