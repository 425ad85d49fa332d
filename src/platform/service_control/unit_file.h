#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform::service_control {

struct ServiceDescription;

// The program of an ExecStart= line as systemd reads it back: "%" doubled (specifier expansion)
// and the path in double quotes when it holds blanks. systemd refuses program paths with quotes,
// backslashes or control characters, so those fail here.
Result<std::string> exec_program(std::string_view path);

// An argument of an ExecStart= line as systemd reads it back: "%" and "$" doubled (specifier and
// variable expansion), and in double quotes with C escapes when it holds blanks, quotes,
// backslashes or control characters.
std::string exec_argument(std::string_view word);

// The text of the unit file: the long description as a comment, Description= with the display
// name, a notify-type service that runs `executable` with the description's arguments and is
// restarted when it fails, enabled for the multi-user target.
Result<std::string> render_unit(const ServiceDescription& desc,
                                const std::filesystem::path& executable);

} // namespace platform::service_control
