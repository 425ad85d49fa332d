#pragma once

#include <string_view>

#include "platform/s3/endpoint.h"

namespace service {

// Whether `endpoint` is one of the comma-separated "scheme://host[:port]" origins of `allowed`,
// compared with lower-case scheme and host and the default port written out.
bool origin_allowed(const platform::s3::Endpoint& endpoint, std::string_view allowed);

} // namespace service
