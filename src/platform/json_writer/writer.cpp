/*
 * Builds JSON text by appending to one string. The value methods and key() call before_value()
 * first, which decides from the `first_` stack and `after_key_` whether a comma is due. Keys and
 * strings then pass through append_quoted(), which walks the text one UTF-8 sequence at a time and
 * escapes as it goes.
 */
#include "platform/json_writer/writer.h"

#include "platform/core/text.h"

#include <charconv>

#include "platform/json_writer/base64.h"
#include "platform/json_writer/utf8.h"

namespace platform::json {

namespace {

constexpr const char* kHex = platform::kHexLower;

void append_u_escape(std::string& out, unsigned code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

} // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                // Keeps the JSON safe to embed in HTML.
                append_u_escape(out, c);
                break;
            default:
                if (c < 0x20) {
                    append_u_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
            }
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            append_u_escape(out, 0xFFFD);
            // Only one byte is skipped, so the bytes E2 82 41 give two replacements and then the
            // letter A.
            ++i;
            continue;
        }
        // U+2028 and U+2029 (E2 80 A8/A9) end a line in JavaScript.
        if (len == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
            // A8 and A9 differ only in the lowest bit: A9 & 1 is 1, which gives 0x2029.
            append_u_escape(out, 0x2028 | (static_cast<unsigned char>(text[i + 2]) & 1U));
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

// A value right after its key takes no comma, because key() has already placed the one for the
// whole member. With no container open nothing is written either.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) {
            out_ += ',';
        }
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    // Pushed after before_value(), so that the comma before the brace is decided by the enclosing
    // container and not by this new one.
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    // Needs an open container, as pop_back() on an empty vector is undefined.
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view name) {
    before_value();
    append_quoted(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    before_value();
    append_quoted(out_, text);
    return *this;
}

Writer& Writer::int64(std::int64_t value) {
    before_value();
    // The longest value, -9223372036854775808, has 20 characters, so to_chars cannot run out of
    // room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
    return *this;
}

Writer& Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

Writer& Writer::bytes(std::string_view data) {
    before_value();
    // Base64 has no character that append_quoted() would escape, so the text is quoted directly.
    out_ += '"';
    out_ += base64_encode(data);
    out_ += '"';
    return *this;
}

Writer& Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
    return *this;
}

} // namespace platform::json
