#include "service/fetch_limits.h"

#include <string_view>

#include "platform/config/config.h"
#include "platform/core/text.h"

namespace service {

namespace {

constexpr long long kLongestSeconds = 86400;
constexpr long long kMostUpstreamFetches = 1024;

std::chrono::seconds seconds_of(std::string_view key, std::chrono::seconds fallback) {
    const auto value = platform::parse_decimal(platform::config::Get(key));
    if (value && *value > 0 && *value <= kLongestSeconds) {
        return std::chrono::seconds(*value);
    }
    return fallback;
}

} // namespace

FetchLimits fetch_limits() {
    FetchLimits limits;
    limits.proxy_fetch = seconds_of("proxy_fetch_timeout", limits.proxy_fetch);
    limits.download = seconds_of("download_timeout", limits.download);
    if (auto count = platform::parse_decimal(platform::config::Get("proxy_upstream_fetches"));
        count && *count >= 0 && *count <= kMostUpstreamFetches) {
        limits.per_upstream = static_cast<std::size_t>(*count);
    }
    return limits;
}

} // namespace service
