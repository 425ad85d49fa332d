#pragma once

#include <string>
#include <vector>

#include "platform/s3/endpoint.h"

namespace service {

// Whether `endpoint` is one of the origins of `allowed` (allowed_origins as the settings hold
// them: lower-case scheme and host, the default port written out).
bool origin_allowed(const platform::s3::Endpoint& endpoint,
                    const std::vector<std::string>& allowed);

} // namespace service
