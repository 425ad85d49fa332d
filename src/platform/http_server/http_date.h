#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), whatever the process locale.
std::string format_http_date(std::chrono::system_clock::time_point time);

// Reads an IMF-fixdate; nothing when the text is not one.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view text);

} // namespace platform::http
