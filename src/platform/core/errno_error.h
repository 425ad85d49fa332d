#pragma once

#include <string_view>

#include "platform/core/error.h"

namespace platform {

// The error of a failed system call on a file: "<op> <path>: <errno text>", of kind system.
Error errno_error(std::string_view op, std::string_view path, int err);

} // namespace platform
