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

// A path in a path-list setting such as ReadWritePaths=: written like exec_program's path.
Result<std::string> unit_path(std::string_view path);

// An argument of an ExecStart= line as systemd reads it back: "%" and "$" doubled (specifier and
// variable expansion), and in double quotes with C escapes when it holds blanks, quotes,
// backslashes or control characters.
std::string exec_argument(std::string_view word);

// The text of the unit file: the long description as a comment, Description= with the display
// name, a notify-type service that runs `executable` with the description's arguments and is
// restarted when it fails, enabled for the multi-user target. With a user, the service runs as
// that user and `group` in a sandbox: no privileges, capabilities or devices, a read-only file
// system but for the writable paths and a private /tmp, no home directories, kernel or control
// groups, IPv4, IPv6 and Unix sockets only, the system calls of an ordinary service.
Result<std::string> render_unit(const ServiceDescription& desc,
                                const std::filesystem::path& executable,
                                std::string_view group = {});

} // namespace platform::service_control
