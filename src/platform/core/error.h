#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace platform {

// What kind of failure an error is, so that a caller decides on the kind and never guesses what
// a bare number means. `Error::code` is read only together with its kind (see each entry).
enum class ErrorKind {
    failed,    // nothing to act on beyond the message; code 0
    system,    // an operating-system call failed; code is its errno
    no_reply,  // a peer gave no usable reply; code is the client library's own (curl, NATS)
    status,    // a peer replied with a status the caller did not want; code is that HTTP status
    busy,      // the local limit of requests to one place was reached; nothing was sent
    too_large, // an input was over its size bound
    refused,   // a precondition the operator must fix; code is the module's reason, if any
};

// An error value: `message` is the text a log line's %v prints.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::failed;
    int code = 0;

    Error() = default;
    explicit Error(std::string msg, ErrorKind k = ErrorKind::failed, int c = 0)
        : message(std::move(msg)), kind(k), code(c) {}

    bool is(ErrorKind k) const { return kind == k; }
    // A system error with this errno.
    bool is_errno(int err) const { return kind == ErrorKind::system && code == err; }
};

template <class T> using Result = tl::expected<T, Error>;

// "An error value, empty on success".
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(std::string message) {
    return tl::unexpected<Error>(Error(std::move(message)));
}

inline tl::unexpected<Error> fail(ErrorKind kind, std::string message, int code = 0) {
    return tl::unexpected<Error>(Error(std::move(message), kind, code));
}

// A failed system call: kind `system` with its errno.
inline tl::unexpected<Error> fail_errno(std::string message, int err) {
    return fail(ErrorKind::system, std::move(message), err);
}

// The text of an errno value, as strerror gives it.
std::string errno_text(int err);

} // namespace platform
