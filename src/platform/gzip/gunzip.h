#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::gzip {

// Decompresses a gzip stream, refusing output beyond `max_output` bytes: that error is of kind
// ErrorKind::too_large; damaged or truncated data gives ErrorKind::failed.
Result<std::string> gunzip(std::string_view compressed, std::size_t max_output);

} // namespace platform::gzip
