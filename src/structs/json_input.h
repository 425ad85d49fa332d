#pragma once

#include <optional>
#include <string>
#include <string_view>

// Input fix-ups that let the strict JSON parser accept what the notification decoder must accept.
// Each returns the rewritten text, or no value when the text needs no change.
namespace structs {

// Inside strings, every byte that is not part of valid UTF-8 becomes U+FFFD, and a \u escape of
// a surrogate that is not half of a valid pair becomes \ufffd. The parser rejects both, while the
// decoder reads them as U+FFFD. Outside strings such bytes are a syntax error either way.
std::optional<std::string> repair_strings(std::string_view json);

// Number literals that are valid JSON but beyond what the parser represents (integers outside
// the 64-bit ranges, magnitudes beyond double) become 0.0. A skipped value may hold any number;
// where a field takes the value, 0.0 fails just as the huge number would.
std::optional<std::string> tame_huge_numbers(std::string_view json);

} // namespace structs
