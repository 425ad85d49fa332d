// Content-type sniffing of reply bodies after the WHATWG MIME Sniffing Standard ("identifying
// an unknown MIME type" with scriptable types allowed).
#include "platform/http_server/server.h"

#include <array>
#include <cstdint>

namespace platform::http {

namespace {

constexpr std::size_t kSniffLength = 512;

bool is_whitespace(unsigned char c) {
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, as text may hold
// them. Bytes from 0x80 up do not count either, so UTF-8 text without a byte order mark stays
// text.
bool is_binary_byte(unsigned char c) {
    return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Where char is signed, a byte such as 0xFF would otherwise turn negative and spoil comparisons
// and shifts. The index is not checked, so callers compare sizes first.
unsigned char byte_at(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]);
}

// A masked pattern: data & mask must equal pattern, optionally after leading whitespace.
struct MaskedSig {
    std::string_view pattern;
    // When given, it must be at least as long as the pattern, because matches() indexes both with
    // the same i.
    std::string_view mask; // empty: all 0xFF
    std::string_view type;
    bool skip_whitespace = false;
};

bool matches(const MaskedSig& sig, std::string_view data) {
    std::size_t start = 0;
    if (sig.skip_whitespace) {
        while (start < data.size() && is_whitespace(byte_at(data, start))) {
            ++start;
        }
    }
    if (data.size() - start < sig.pattern.size()) {
        return false;
    }
    for (std::size_t i = 0; i < sig.pattern.size(); ++i) {
        unsigned char mask = sig.mask.empty() ? 0xFF : byte_at(sig.mask, i);
        // The mask is applied to the data alone. A pattern byte must therefore be zero wherever
        // its mask is, or the signature can never match.
        if ((byte_at(data, start + i) & mask) != byte_at(sig.pattern, i)) {
            return false;
        }
    }
    return true;
}

using namespace std::string_view_literals;

// HTML: the tag (case-insensitive), after leading whitespace, followed by a tag-terminating
// byte (a blank or ">").
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// The byte after the tag decides, so the order of the table does not matter: for "<body>" the
// entry "<B" fails on the "o" that follows it, and "<BODY" matches on ">".
bool matches_html(std::string_view data) {
    std::size_t start = 0;
    while (start < data.size() && is_whitespace(byte_at(data, start))) {
        ++start;
    }
    data.remove_prefix(start);
    for (auto tag : kHtmlTags) {
        // One byte more than the tag, for the terminator read below: a body of just "<html" is not
        // taken for HTML.
        if (data.size() < tag.size() + 1) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < tag.size() && same; ++i) {
            unsigned char c = byte_at(data, i);
            unsigned char t = byte_at(tag, i);
            // Letters compare case-insensitively (mask 0xDF); other bytes exactly.
            same = (t >= 'A' && t <= 'Z') ? (c & 0xDF) == t : c == t;
        }
        unsigned char end = byte_at(data, tag.size());
        if (same && (end == ' ' || end == '>')) {
            return true;
        }
    }
    return false;
}

// Tried before the scan for binary bytes in sniff_content_type(), which would take the zero bytes
// of UTF-16 text for binary data.
constexpr std::array kScriptableAndText = {
    MaskedSig{"<?xml"sv, {}, "text/xml; charset=utf-8"sv, true},
    MaskedSig{"%PDF-"sv, {}, "application/pdf"sv},
    MaskedSig{"%!PS-Adobe-"sv, {}, "application/postscript"sv},
    // Byte order marks; the patterns are four bytes long with the rest masked out.
    MaskedSig{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    MaskedSig{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    MaskedSig{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
};

// The sv suffix keeps zero bytes inside the length. Built from a plain char pointer, a view of the
// first pattern would end at its first zero, be empty and match every body.
constexpr std::array kBinaryTypes = {
    // Images.
    MaskedSig{"\x00\x00\x01\x00"sv, {}, "image/x-icon"sv},
    MaskedSig{"\x00\x00\x02\x00"sv, {}, "image/x-icon"sv},
    MaskedSig{"BM"sv, {}, "image/bmp"sv},
    MaskedSig{"GIF87a"sv, {}, "image/gif"sv},
    MaskedSig{"GIF89a"sv, {}, "image/gif"sv},
    MaskedSig{"RIFF\x00\x00\x00\x00WEBPVP"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    MaskedSig{"\x89PNG\r\n\x1A\n"sv, {}, "image/png"sv},
    MaskedSig{"\xFF\xD8\xFF"sv, {}, "image/jpeg"sv},
    // Audio and video.
    MaskedSig{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    MaskedSig{"ID3"sv, {}, "audio/mpeg"sv},
    MaskedSig{"OggS\x00"sv, {}, "application/ogg"sv},
    MaskedSig{"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"sv},
    MaskedSig{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    MaskedSig{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
              "audio/wave"sv},
    MaskedSig{"\x1A\x45\xDF\xA3"sv, {}, "video/webm"sv},
    // Archives.
    MaskedSig{"\x1F\x8B\x08"sv, {}, "application/x-gzip"sv},
    MaskedSig{"PK\x03\x04"sv, {}, "application/zip"sv},
    MaskedSig{"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"sv},
};

// "Matching a MP4 signature": an ftyp box whose major or a compatible brand starts with "mp4".
bool matches_mp4(std::string_view data) {
    if (data.size() < 12) {
        return false;
    }
    // Big-endian length of the box. Each byte is widened first, since shifting an int of 0x80 or
    // more left by 24 would overflow it.
    std::uint32_t box_size =
        (std::uint32_t{byte_at(data, 0)} << 24) | (std::uint32_t{byte_at(data, 1)} << 16) |
        (std::uint32_t{byte_at(data, 2)} << 8) | std::uint32_t{byte_at(data, 3)};
    if (data.size() < box_size || box_size % 4 != 0 || data.substr(4, 4) != "ftyp") {
        return false;
    }
    if (data.substr(8, 3) == "mp4") {
        return true;
    }
    // Compatible brands are four bytes each from offset 16; bytes 12 to 15, the minor version, are
    // skipped. With a box of 24 bytes the loop tests offsets 16 and 20.
    for (std::size_t at = 16; at + 3 <= box_size; at += 4) {
        if (data.substr(at, 3) == "mp4") {
            return true;
        }
    }
    return false;
}

} // namespace

// The first match wins, so the order of the steps is part of the result. An empty body matches
// nothing and ends as text/plain.
std::string sniff_content_type(std::string_view body) {
    auto data = body.substr(0, kSniffLength);
    if (matches_html(data)) {
        return "text/html; charset=utf-8";
    }
    for (const auto& sig : kScriptableAndText) {
        if (matches(sig, data)) {
            return std::string(sig.type);
        }
    }
    for (const auto& sig : kBinaryTypes) {
        if (matches(sig, data)) {
            return std::string(sig.type);
        }
    }
    if (matches_mp4(data)) {
        return "video/mp4";
    }
    // This scan has to come after the signatures: some of them, PNG's among them, contain such
    // bytes and would end as application/octet-stream.
    for (unsigned char c : data) {
        if (is_binary_byte(c)) {
            return "application/octet-stream";
        }
    }
    return "text/plain; charset=utf-8";
}

} // namespace platform::http
