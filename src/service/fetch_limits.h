#pragma once

#include <chrono>
#include <cstddef>

namespace service {

struct Settings;

// Overall time bounds of downloads, on top of the client's stall abort (under 1 byte/s for 60 s),
// from the settings.
struct FetchLimits {
    // A proxy fetch, redirects included: a client is waiting for it (proxy_fetch_timeout).
    std::chrono::seconds proxy_fetch{30};
    // A thumbnail's source download (download_timeout).
    std::chrono::seconds download{600};
    // Proxy fetches at once from the upstream's origin (proxy_upstream_fetches), half of the
    // proxy's 32 handler threads; 0: no bound.
    std::size_t per_upstream = 16;
};

// The time keys in whole seconds from 1 to 86400, proxy_upstream_fetches from 0 to 1024;
// anything else (unset, negative, not a number, larger, 0 for a time) gives its default.
FetchLimits fetch_limits(const Settings& settings);

} // namespace service
