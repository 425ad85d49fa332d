/*
 * Copies the download bounds from the settings unchanged; their ranges must already hold there.
 */
#include "service/fetch_limits.h"
#include "service/settings.h"

namespace service {

FetchLimits fetch_limits(const Settings& settings) {
    return {.proxy_fetch = settings.proxy_fetch_timeout,
            .download = settings.download_timeout,
            .per_upstream = settings.proxy_upstream_fetches};
}

} // namespace service
