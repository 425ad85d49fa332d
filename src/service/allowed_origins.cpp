/*
 * Looks for the endpoint's origin by exact string comparison; an empty list allows none.
 */
#include "service/allowed_origins.h"

#include <algorithm>

namespace service {

bool origin_allowed(const platform::s3::Endpoint& endpoint,
                    const std::vector<std::string>& allowed) {
    return std::find(allowed.begin(), allowed.end(), endpoint.origin()) != allowed.end();
}

} // namespace service
