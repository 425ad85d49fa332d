#include "service/thumbs/origin_client.h"

#include <algorithm>

#include <fmt/format.h>

#include "fixed_texts.h"
#include "platform/log/logger.h"

namespace service {

namespace {

// Endpoint text comes from the notification: quoted and cut short before it reaches a log line.
std::string for_log(std::string_view text) {
    constexpr std::size_t kMax = 200;
    return fmt::format("{:?}", text.substr(0, kMax)) + (text.size() > kMax ? "..." : "");
}

} // namespace

platform::Result<OriginClient> newOriginClient(const std::vector<std::string>& allowed_origins,
                                               const structs::Records& record) {
    return newOriginClient(allowed_origins, record, OriginSources{});
}

platform::Result<OriginClient> newOriginClient(const std::vector<std::string>& allowed_origins,
                                               const structs::Records& record,
                                               const OriginSources& sources) {
    const std::string& text = record.ResponseElements.XMinioOriginEndpoint;
    // The notification names the server we sign requests for: it must at least be a web URL,
    // and one of the configured origins when there is a list.
    auto endpoint = platform::s3::parse_endpoint(text);
    if (!endpoint) {
        LOG_ERROR("Origin endpoint refused:{} {}", for_log(text), endpoint.error().message);
        return tl::unexpected(endpoint.error());
    }
    if (!allowed_origins.empty() && !origin_allowed(*endpoint, allowed_origins)) {
        LOG_ERROR("Origin endpoint refused:{} is not in allowed_origins", endpoint->origin());
        return platform::fail(platform::ErrorKind::refused,
                              endpoint->origin() + " is not in allowed_origins");
    }

    auto config = platform::s3::load_config(sources.env);
    if (!config) {
        LOG_ERROR(fixed_texts::kLoadConfigErr, config.error().message);
        return tl::unexpected(config.error());
    }
    platform::s3::ClientOptions options = sources.options;
    options.signing_region.clear(); // the origin is always signed for with an empty region
    return OriginClient(std::move(*endpoint), std::move(*config), *sources.clock,
                        std::move(options));
}

platform::Result<std::string> presignGetUrl(const OriginClient& client, std::string_view bucket,
                                            std::string_view key) {
    auto url = client.presign_get(bucket, key);
    if (!url) {
        LOG_ERROR(fixed_texts::kPresignError, url.error().message);
    }
    return url;
}

} // namespace service
