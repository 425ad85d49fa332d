#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/message.h"
#include "service/proxy/proxy_transform.h"
#include "service/proxy/proxy_variants.h"
#include "service/settings.h"

namespace controllers {

// What a proxy request asks for once the allowed widths and its Accept are applied.
struct ProxyAsk {
    // The upstream URL to fetch and to name the cache file by. With proxy_widths set, the
    // variant's canonical URL (the path and the action alone: other query fields are no part
    // of it and never reach the upstream); otherwise, for a width from the URL's own query, the
    // URL of its variant (service::width_variant_url).
    std::string url;
    bool still = false;
    // The width to make, raised to an allowed one.
    std::int64_t width = 0;
    service::ProxyFormat format = service::ProxyFormat::own;
    // proxy_formats is set: a picture the proxy makes depends on the Accept.
    bool by_accept = false;
    // With proxy_transforms: what to make, its box after the device pixel ratio and the allowed
    // widths; or why the action cannot be read (the 400's text), before anything is looked up.
    std::optional<service::Transform> transform;
    std::optional<std::string> refusal;
};

// `url` and `action` (the action field's first value) of `request` as above. `from_query`:
// the action is the URL's own (the cache is keyed by the URL), so the URL may name its variant.
ProxyAsk proxy_ask(const service::Settings& settings, const platform::http::Request& request,
                   std::string url, std::string_view action, std::string_view field,
                   bool from_query);

// The headers of a picture reply that depend on the variant: for a picture the proxy made
// (`made`), "Vary: Accept" when proxy_formats is set and the Content-Type of a format chosen by
// the Accept (it replaces the sniffed one: AVIF is no type sniffing knows).
void add_variant_headers(platform::http::Response& reply, const ProxyAsk& ask, bool made);

} // namespace controllers
