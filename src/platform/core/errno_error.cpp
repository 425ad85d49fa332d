/*
 * Joins operation, path and errno text into one Error.
 */
#include "platform/core/errno_error.h"

#include <string>
#include <utility>

namespace platform {

Error errno_error(std::string_view op, std::string_view path, int err) {
    std::string message(op);
    message.append(" ").append(path).append(": ").append(errno_text(err));
    // With kind system, the code kept here is what is_errno() compares.
    return Error(std::move(message), ErrorKind::system, err);
}

} // namespace platform
