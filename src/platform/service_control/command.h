#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/core/error.h"

namespace platform::service_control {

struct CommandOutput {
    int status = 0;  // exit status, or 128 + the signal that ended the program
    std::string out; // standard output (the first 64 KiB)
    std::string err; // standard error (the first 64 KiB)
};

// Long enough for `systemctl stop` to wait out a unit's own stop timeout.
inline constexpr std::chrono::minutes kCommandTimeLimit{5};

// Runs argv[0], found on the search path, with the other elements as its arguments: no shell.
// Standard input is /dev/null; both outputs are captured, so nothing reaches our terminal.
// Fails when the program cannot be started, does not finish within `time_limit` (it is then
// stopped) or writes more than 64 KiB to its standard output.
Result<CommandOutput> run_command(const std::vector<std::string>& argv,
                                  std::chrono::milliseconds time_limit = kCommandTimeLimit);

} // namespace platform::service_control
