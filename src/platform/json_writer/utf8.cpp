/*
 * Recognises one well-formed UTF-8 character at a position: the lead byte fixes the length and the
 * range of the second byte, then the remaining bytes are checked.
 */
#include "platform/json_writer/utf8.h"

namespace platform::json {

namespace {

// A position past the end is out of range, so a sequence cut off by the end of the text is refused
// without reading beyond it.
bool in_range(std::string_view text, std::size_t pos, unsigned char lo, unsigned char hi) {
    if (pos >= text.size()) {
        return false;
    }
    const auto c = static_cast<unsigned char>(text[pos]);
    return c >= lo && c <= hi;
}

} // namespace

// `pos` must be inside `text`: the lead byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        return 1;
    }
    // The second byte's range depends on the lead byte; it is what rules out overlong forms,
    // surrogates and code points beyond U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) {
            // E0 9F BF would be U+07FF, which fits in two bytes.
            lo = 0xA0;
        } else if (c == 0xED) {
            hi = 0x9F;
        }
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) {
            lo = 0x90;
        } else if (c == 0xF4) {
            hi = 0x8F;
        }
    } else {
        return 0;
    }
    if (!in_range(text, pos + 1, lo, hi)) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (!in_range(text, pos + i, 0x80, 0xBF)) {
            return 0;
        }
    }
    return len;
}

} // namespace platform::json
