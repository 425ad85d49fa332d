#include "structs/json_input.h"

#include <cstddef>

#include <simdjson.h>

#include "platform/core/text.h"
#include "platform/json_writer/utf8.h"

namespace structs {

namespace {

// Builds the rewritten text lazily: nothing is copied until the first replacement.
class Rewriter {
public:
    explicit Rewriter(std::string_view in) : in_(in) {}

    void replace(std::size_t from, std::size_t to, std::string_view with) {
        out_.append(in_.substr(copied_, from - copied_));
        out_.append(with);
        copied_ = to;
        changed_ = true;
    }

    std::optional<std::string> finish() {
        if (!changed_) {
            return std::nullopt;
        }
        out_.append(in_.substr(copied_));
        return std::move(out_);
    }

private:
    std::string_view in_;
    std::string out_;
    std::size_t copied_ = 0;
    bool changed_ = false;
};

using platform::hex_value;

// The code unit of a \uXXXX escape starting at `pos` (the backslash), or -1.
long escaped_unit(std::string_view s, std::size_t pos) {
    if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') {
        return -1;
    }
    long v = 0;
    for (std::size_t i = pos + 2; i < pos + 6; ++i) {
        const int h = hex_value(s[i]);
        if (h < 0) {
            return -1;
        }
        v = v * 16 + h;
    }
    return v;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// End of the JSON number literal starting at `pos`, or 0 when the text there is not one.
std::size_t number_end(std::string_view s, std::size_t pos) {
    std::size_t i = pos;
    auto digits = [&] {
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) {
            ++i;
        }
        return i > start;
    };
    if (i < s.size() && s[i] == '-') {
        ++i;
    }
    if (i < s.size() && s[i] == '0') {
        ++i;
    } else if (!digits()) {
        return 0;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digits()) {
            return 0;
        }
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
            ++i;
        }
        if (!digits()) {
            return 0;
        }
    }
    return i;
}

} // namespace

std::optional<std::string> repair_strings(std::string_view json) {
    Rewriter out(json);
    bool in_string = false;
    std::size_t i = 0;
    while (i < json.size()) {
        const auto c = static_cast<unsigned char>(json[i]);
        if (c >= 0x80) {
            const std::size_t len = platform::json::utf8_sequence_length(json, i);
            if (len == 0) {
                out.replace(i, i + 1, platform::json::kReplacementUtf8);
                ++i;
            } else {
                i += len;
            }
            continue;
        }
        if (c == '"') {
            in_string = !in_string;
            ++i;
            continue;
        }
        if (!in_string || c != '\\') {
            ++i;
            continue;
        }
        const long unit = escaped_unit(json, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            const long next = escaped_unit(json, i + 6);
            if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                i += 12;
            } else {
                // The next escape, if any, is looked at on its own.
                out.replace(i, i + 6, "\\ufffd");
                i += 6;
            }
            continue;
        }
        // Skip the escaped character so that an escaped quote does not end the string.
        const bool ascii_next =
            i + 1 < json.size() && static_cast<unsigned char>(json[i + 1]) < 0x80;
        i += ascii_next ? 2 : 1;
    }
    return out.finish();
}

std::optional<std::string> tame_huge_numbers(std::string_view json) {
    Rewriter out(json);
    simdjson::dom::parser parser;
    bool in_string = false;
    std::size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (in_string) {
            if (c == '\\') {
                i += 2;
                continue;
            }
            in_string = c != '"';
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        const std::size_t end = number_end(json, i);
        if (end == 0) {
            // Not a number after all; the parser reports the syntax error.
            ++i;
            continue;
        }
        // Ask the parser itself, so that "representable" means exactly what it accepts.
        const simdjson::padded_string literal(json.substr(i, end - i));
        simdjson::dom::element ignored;
        if (parser.parse(literal).get(ignored) == simdjson::NUMBER_ERROR) {
            out.replace(i, end, "0.0");
        }
        i = end;
    }
    return out.finish();
}

} // namespace structs
