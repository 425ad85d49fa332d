#pragma once

#include <chrono>

namespace service {

// Overall time bounds of downloads, on top of the client's stall abort (under 1 byte/s for 60 s),
// read from the configuration at each use.
struct FetchLimits {
    // A proxy fetch, redirects included: a client is waiting for it (proxy_fetch_timeout).
    std::chrono::seconds proxy_fetch{30};
    // A thumbnail's source download (download_timeout).
    std::chrono::seconds download{600};
};

// Each key in whole seconds from 1 to 86400; anything else (unset, 0, negative, not a number,
// larger) gives its default.
FetchLimits fetch_limits();

} // namespace service
