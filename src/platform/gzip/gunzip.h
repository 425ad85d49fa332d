#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::gzip {

enum class GunzipError { Invalid, TooLarge };

struct GunzipFailure {
    GunzipError kind;
    std::string message;
};

// Decompresses a gzip stream, refusing output beyond `max_output` bytes.
tl::expected<std::string, GunzipFailure> gunzip(std::string_view compressed,
                                                std::size_t max_output);

} // namespace platform::gzip
