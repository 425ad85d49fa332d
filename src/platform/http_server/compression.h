#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::http {

// The encoding to answer with for an Accept-Encoding value: "gzip", "deflate" or empty.
// Codings with q=0 are refused; gzip is preferred.
std::string choose_encoding(std::string_view accept_encoding);

// Compresses a body as "gzip" (RFC 1952) or "deflate" (the zlib format, RFC 1950).
Result<std::string> compress_body(std::string_view body, std::string_view encoding);

} // namespace platform::http
