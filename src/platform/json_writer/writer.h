#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends `text` as a JSON string literal, quotes included. Escapes: `"` and `\` with a
// backslash; LF, CR and TAB as \n, \r, \t; other control characters, `<`, `>`, `&`, U+2028 and
// U+2029 as \u00xx / \u2028 / \u2029 (lower-case hex); every byte that is not part of valid UTF-8
// as \ufffd. All other characters are written as they are.
void append_quoted(std::string& out, std::string_view text);

// Compact JSON (no blanks, no trailing newline) built in call order. Commas and colons are
// placed by the writer; the caller keeps keys and values paired and containers balanced.
class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    // An object member's key; the next value call writes its value.
    Writer& key(std::string_view name);
    Writer& string(std::string_view text);
    Writer& int64(std::int64_t value);
    Writer& boolean(bool value);
    Writer& null();
    // A byte sequence, written as a string holding its standard base64.
    Writer& bytes(std::string_view data);
    // Already-encoded JSON, written as it is.
    Writer& raw(std::string_view json);

    const std::string& str() const& { return out_; }
    std::string take() && { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    // One entry per open container: true until its first element has been written.
    std::vector<bool> first_;
    bool after_key_ = false;
};

} // namespace platform::json
