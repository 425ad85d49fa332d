#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace service {

// The small per-install files: they live in <temporary directory>/glimmerbox (mode 0700, ours,
// not a link), named by the MD5 of the root path, "_" and their name, so installations of one
// account keep apart. A directory that is a link, not a directory or not ours is refused with
// one error line.

// $TMPDIR, else /tmp.
std::string system_temp_dir();

// The whole file (up to 64 KiB), making the per-install directory when needed.
platform::Result<std::string> read_install_file(const std::string& temp_dir,
                                                const std::string& root_path,
                                                const std::string& name);

// Writes `text` and CR LF in place of the file, making the per-install directory when needed;
// reports only a failure of the directory.
platform::Status write_install_file(const std::string& temp_dir, const std::string& root_path,
                                    const std::string& name, std::string_view text);

} // namespace service
