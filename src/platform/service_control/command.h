#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"

namespace platform::service_control {

struct CommandOutput {
    int status = 0;  // exit status, or 128 + the signal that ended the program
    std::string out; // standard output (the first 64 KiB)
    std::string err; // standard error (the first 64 KiB)
};

// Runs argv[0], found on the search path, with the other elements as its arguments: no shell.
// Standard input is /dev/null; both outputs are captured, so nothing reaches our terminal.
// Fails only when the program cannot be started.
Result<CommandOutput> run_command(const std::vector<std::string>& argv);

} // namespace platform::service_control
