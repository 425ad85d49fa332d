#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "structs/minio_param.h"

namespace structs {

// Compact JSON of a notification: every field in declaration order, empty ones included; the
// bucket as "Name"/"Arn"; `Records` as null when absent and [] when empty. Only the fields of
// the record types are written; whatever else the sender had put in is gone.
std::string EncodeMinioParam(const MinioParam& param);

// The same, giving nothing as soon as the text would pass `max_bytes`: a small notification of
// many empty records re-encodes to hundreds of times its size.
std::optional<std::string> EncodeMinioParam(const MinioParam& param, std::size_t max_bytes);

} // namespace structs
