#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::http {

// Times are whole seconds: the system clock's nanoseconds end in 2262, but a file's time or a
// client's date may lie anywhere in the four-digit years.

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), whatever the process locale.
std::string format_http_date(std::chrono::sys_seconds time);

// Reads an IMF-fixdate; nothing when the text is not one.
std::optional<std::chrono::sys_seconds> parse_http_date(std::string_view text);

} // namespace platform::http
