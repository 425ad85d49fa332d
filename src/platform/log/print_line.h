#pragma once

#include <string_view>

namespace platform::log {

// `line` and a line end to standard output in one write, flushed, so that it never interleaves
// with the console log's lines. For the plain lines that are no log entries.
void print_line(std::string_view line);

} // namespace platform::log
