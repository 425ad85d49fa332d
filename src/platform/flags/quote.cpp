/*
 * Renders text as a double-quoted, escaped string, one character at a time. Each round decodes the
 * character at the front, picks its escape or keeps it, and drops the bytes it took. A byte that
 * starts no well-formed sequence counts as length 1, so the loop moves forward on damaged input
 * too and picks up again at the very next byte.
 */
#include "platform/flags/quote.h"

#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace platform::flags {

namespace {

// Decodes one UTF-8 character at the front of `s`; {code point, length}, or {-1, 1} when the
// first byte does not start a well-formed sequence (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decode(std::string_view s) {
    // `s` must not be empty. The unsigned cast keeps bytes from 0x80 up from turning negative
    // where char is signed.
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // 0xC0 and 0xC1 are left out since they could only begin overlong forms. For the bytes C3 A9,
    // cp starts as 3 and the loop below makes it (3 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return {char32_t(-1), 1};
    }
    // A character cut off at the end of the text is escaped byte by byte: a final E2 82 becomes
    // \xe2\x82.
    if (s.size() < len) {
        return {char32_t(-1), 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0u) != 0x80u) {
            return {char32_t(-1), 1};
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // `min` catches overlong forms: E0 80 AF decodes to 0x2F, below 0x800. The upper bound is
    // still needed, as F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {char32_t(-1), 1};
    }
    return {cp, len};
}

// Non-ASCII characters that do not print: C1 controls, the space and line/paragraph separators
// other than U+0020, format characters and private use. Unassigned code points are kept.
bool prints(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    // Both ends of a range are included, so U+00A0 is hidden and U+00A1 prints.
    static constexpr Range kHidden[] = {
        {0x0080, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},    {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x2000, 0x200F},    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
        {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
        {0x110BD, 0x110BD},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
        {0xF0000, 0x10FFFF},
    };
    for (const auto& r : kHidden) {
        if (c >= r.lo && c <= r.hi) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string quote(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto [cp, len] = decode(text);
        // Must come before the other tests: as the largest char32_t, the marker would pass prints
        // and the bad byte would be copied raw. The byte is taken from the text because cp no
        // longer holds it.
        if (cp == char32_t(-1)) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
        } else if (cp == U'"' || cp == U'\\') {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (cp >= 0x20 && cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x80) {
            switch (cp) {
            case U'\a':
                out += "\\a";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            case U'\v':
                out += "\\v";
                break;
            // Takes the remaining control characters, 0x7F among them: 0x1B becomes \x1b.
            default:
                out += fmt::format("\\x{:02x}", static_cast<std::uint32_t>(cp));
                break;
            }
        } else if (prints(cp)) {
            out.append(text.substr(0, len));
        } else if (cp < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
        }
        text.remove_prefix(len);
    }
    out += '"';
    return out;
}

} // namespace platform::flags
