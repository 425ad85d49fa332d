#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::process {

// Where a program named `name` lives: a name with a "/" is taken as it is; any other name is
// looked up in the absolute directories of `search_path` (a PATH value), first match wins.
// Empty, "." and other relative entries are skipped, so a program lying in the working directory
// is never picked up by accident. A match must be an executable regular file. Not found gives
// `exec: "<name>": executable file not found in $PATH` with code ENOENT.
Result<std::string> find_executable(std::string_view name, std::string_view search_path);

// The same with the PATH of our environment (unset reads as empty: nothing is found).
Result<std::string> find_executable(std::string_view name);

} // namespace platform::process
