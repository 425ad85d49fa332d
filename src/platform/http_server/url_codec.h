#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// The parts of a request target: the path as sent (still escaped) and the text after the
// first "?" (raw, empty when there is none). An absolute-form target loses its scheme and host.
struct TargetParts {
    std::string_view raw_path;
    std::string_view raw_query;
};
TargetParts split_target(std::string_view target);

// Percent-decodes a path ("+" stays "+"). Nothing when an escape is malformed.
std::optional<std::string> decode_path(std::string_view raw_path);

// Decodes a query or form component: "+" is a blank, %XX a byte. Nothing when malformed.
std::optional<std::string> decode_query_component(std::string_view text);

} // namespace platform::http
