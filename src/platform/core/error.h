#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace platform {

// An error value: `message` is the text a log line's %v prints. `code` carries an errno or an
// HTTP status where the caller can act on it (0 when there is none).
struct Error {
    std::string message;
    int code = 0;

    Error() = default;
    explicit Error(std::string msg, int c = 0) : message(std::move(msg)), code(c) {}
};

template <class T> using Result = tl::expected<T, Error>;

// "An error value, empty on success".
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message, int code = 0) {
    return tl::unexpected<Error>(Error(std::move(message), code));
}

// The text of an errno value, as strerror gives it.
std::string errno_text(int err);

} // namespace platform
