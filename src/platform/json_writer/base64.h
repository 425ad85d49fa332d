#pragma once

#include <string>
#include <string_view>

namespace platform::json {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks): how byte sequences travel
// inside JSON strings.
std::string base64_encode(std::string_view bytes);

} // namespace platform::json
