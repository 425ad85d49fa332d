#include "service/fetch_limits.h"
#include "service/settings.h"

namespace service {

FetchLimits fetch_limits() {
    const auto current = settings();
    return {.proxy_fetch = current->proxy_fetch_timeout,
            .download = current->download_timeout,
            .per_upstream = current->proxy_upstream_fetches};
}

platform::MemoryBudget& proxy_memory() {
    static platform::MemoryBudget budget(settings()->proxy_memory_bytes);
    return budget;
}

} // namespace service
