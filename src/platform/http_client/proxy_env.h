#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client/url_text.h"

namespace platform::http_client {

// How one request reaches its host: through `proxy` (empty: directly), except for the hosts that
// `no_proxy` names, in libcurl's CURLOPT_NOPROXY syntax.
struct ProxyChoice {
    std::string proxy;
    std::string no_proxy;
};

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvLookup process_env();

// The proxy for a request to `target` from HTTP_PROXY (http URLs), HTTPS_PROXY (https URLs) and
// NO_PROXY, each in upper or lower case; the upper-case name wins when both are set and not
// empty. libcurl on its own reads only some of these spellings, so the choice is made here and
// handed to curl explicitly. Requests to the loopback never go through a proxy.
ProxyChoice choose_proxy(const UrlParts& target, const EnvLookup& env);

} // namespace platform::http_client
