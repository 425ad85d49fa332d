#pragma once

#include <cstddef>
#include <string_view>

namespace platform::json {

// Length of the well-formed UTF-8 sequence that starts at `pos`, or 0 when the byte there does not
// start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
// Callers replace such a byte by U+FFFD and go on with the next byte, so every invalid byte
// becomes one replacement character.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

} // namespace platform::json
