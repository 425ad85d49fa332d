/*
 * Reads a picture's width and height from its header without decoding pixels, for PNG, JPEG and
 * GIF. trusted_header_size tries the formats in turn and also wants the file to end as its format
 * does, so a truncated file normally yields nothing. The byte readers do not check bounds: callers
 * must test the length first.
 */
#include "platform/image/header_size.h"

#include <array>
#include <cstdint>

namespace platform::image {

namespace {

std::uint32_t byte_at(std::string_view bytes, std::size_t at) {
    // char may be signed; without the cast 0xFF would widen to 0xFFFFFFFF and spoil the shifts and
    // ORs built on it.
    return static_cast<unsigned char>(bytes[at]);
}

// Bytes 01 2C give 300.
std::uint32_t big_endian16(std::string_view bytes, std::size_t at) {
    return byte_at(bytes, at) << 8U | byte_at(bytes, at + 1);
}

std::uint32_t big_endian32(std::string_view bytes, std::size_t at) {
    return big_endian16(bytes, at) << 16U | big_endian16(bytes, at + 2);
}

// GIF stores the low byte first: 2C 01 gives 300.
std::uint32_t little_endian16(std::string_view bytes, std::size_t at) {
    return byte_at(bytes, at) | byte_at(bytes, at + 1) << 8U;
}

// CRC-32 as PNG chunks carry it (ISO 3309, reflected, polynomial 0xEDB88320).
std::uint32_t crc32(std::string_view data) {
    // Built once, on the first call. Each entry is the remainder for one byte value, so the loop
    // below handles eight bits per step.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1U) : c >> 1U;
            }
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char ch : data) {
        c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFFU] ^ (c >> 8U);
    }
    return c ^ 0xFFFFFFFFU;
}

std::optional<Size> png_size(std::string_view bytes) {
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    // The length is spelled out because the text starts with NUL bytes: measured as a C string it
    // would be empty, and every file would pass ends_with.
    constexpr std::string_view kEnd{"\0\0\0\0IEND\xae\x42\x60\x82", 12};
    // Signature, IHDR (length, type, 13 bytes, CRC), IEND.
    if (bytes.size() < 8 + 25 + 12 || !bytes.starts_with(kSignature) || !bytes.ends_with(kEnd)) {
        return std::nullopt;
    }
    // The length field is at 8, the type at 12, the data at 16 and the CRC at 29. The CRC covers
    // type and data (4 + 13 = 17 bytes), not the length.
    if (big_endian32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR" ||
        crc32(bytes.substr(12, 17)) != big_endian32(bytes, 29)) {
        return std::nullopt;
    }
    const std::uint32_t width = big_endian32(bytes, 16);
    const std::uint32_t height = big_endian32(bytes, 20);
    // The format bounds both sides by 2^31 - 1.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFU || height > 0x7FFFFFFFU) {
        return std::nullopt;
    }
    return Size{width, height};
}

bool is_frame_header(std::uint32_t marker) {
    // SOF0 to SOF15 but DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

std::optional<Size> jpeg_size(std::string_view bytes) {
    if (bytes.size() < 4 || !bytes.starts_with("\xff\xd8") || !bytes.ends_with("\xff\xd9")) {
        return std::nullopt;
    }
    // Starts behind the two-byte start marker. At the top of each turn `at` must be on the 0xFF of
    // the next marker.
    std::size_t at = 2;
    while (at + 1 < bytes.size()) {
        if (byte_at(bytes, at) != 0xFF) {
            return std::nullopt; // a segment must start here: damage
        }
        // Fill bytes may stand before a marker.
        while (at + 1 < bytes.size() && byte_at(bytes, at + 1) == 0xFF) {
            ++at;
        }
        if (at + 1 >= bytes.size()) {
            return std::nullopt;
        }
        const std::uint32_t marker = byte_at(bytes, at + 1);
        at += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue; // TEM and RSTn stand alone
        }
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) {
            return std::nullopt; // an image, its end or its scan before any frame header
        }
        if (at + 2 > bytes.size()) {
            return std::nullopt;
        }
        // The length counts its own two bytes, so less than 2 is damage, and adding it to `at`
        // lands on the next marker.
        const std::uint32_t length = big_endian16(bytes, at);
        if (length < 2 || at + length > bytes.size()) {
            return std::nullopt;
        }
        if (is_frame_header(marker)) {
            // Length, precision, height, width, components.
            if (length < 8) {
                return std::nullopt;
            }
            // Height comes before width. `at` is still on the length field, so two length bytes
            // and one of precision precede it.
            const std::uint32_t height = big_endian16(bytes, at + 3);
            const std::uint32_t width = big_endian16(bytes, at + 5);
            // JPEG allows a height of 0 here, to be given later in the file; such a size is
            // treated as unknown.
            if (width == 0 || height == 0) {
                return std::nullopt;
            }
            return Size{width, height};
        }
        at += length;
    }
    return std::nullopt;
}

} // namespace

// Gives the logical screen, not the size of a frame. Ten bytes are enough, so the beginning of a
// file will do; the end is checked by trusted_header_size.
std::optional<Size> gif_screen_size(std::string_view bytes) {
    if (bytes.size() < 10 || (!bytes.starts_with("GIF87a") && !bytes.starts_with("GIF89a"))) {
        return std::nullopt;
    }
    const std::uint32_t width = little_endian16(bytes, 6);
    const std::uint32_t height = little_endian16(bytes, 8);
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    return Size{width, height};
}

std::optional<Size> trusted_header_size(std::string_view bytes) {
    if (auto png = png_size(bytes)) {
        return png;
    }
    if (auto jpeg = jpeg_size(bytes)) {
        return jpeg;
    }
    // ";" is the GIF trailer byte. Other formats that happen to end in it fail the signature test
    // in gif_screen_size.
    if (!bytes.ends_with(';')) {
        return std::nullopt;
    }
    return gif_screen_size(bytes);
}

} // namespace platform::image
