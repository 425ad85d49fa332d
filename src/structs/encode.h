#pragma once

#include <string>

#include "structs/minio_param.h"

namespace structs {

// Compact JSON of a notification: every field in declaration order, empty ones included; the
// bucket as "Name"/"Arn"; `Records` as null when absent and [] when empty. Only the fields of
// the record types are written; whatever else the sender had put in is gone.
std::string EncodeMinioParam(const MinioParam& param);

} // namespace structs
