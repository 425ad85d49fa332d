#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace tool {

// Writes `content` to a new file beside `path` and renames it over `path`, so a reader sees the
// old file or the whole new one, never a part of it, and a failed write leaves nothing behind.
// The file is created with mode 0666 less the process umask.
platform::Status replace_file_contents(const std::string& path, std::string_view content);

// The same for `name` inside the open directory `dir_fd`, never following a link at the
// temporary name; `shown_path` names the file in error texts.
platform::Status replace_file_contents_at(int dir_fd, const std::string& name,
                                          std::string_view content, const std::string& shown_path);

} // namespace tool
