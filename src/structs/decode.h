#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "structs/minio_param.h"

namespace structs {

// Decodes a notification. The text must hold exactly one JSON value (an object, or null for an
// empty notification) with only whitespace around it. Keys match fields exactly, else regardless
// of letter case; unknown keys are skipped with their value; null leaves a field as it is; a later
// duplicate key is decoded over the earlier one. A value of the wrong kind fails the whole decode.
// Invalid UTF-8 and unpaired surrogate escapes in strings read as U+FFFD. Nesting deeper than
// kMaxJsonDepth fails.
platform::Result<MinioParam> DecodeMinioParam(std::string_view json);

struct DecodeLimits {
    // A notification with more records fails with code 413 before any record is built.
    std::size_t max_records = static_cast<std::size_t>(-1);
};
platform::Result<MinioParam> DecodeMinioParam(std::string_view json, const DecodeLimits& limits);

inline constexpr std::size_t kMaxJsonDepth = 512;

} // namespace structs
