/*
 * Cuts a request target into path and query as views into the caller's text, then percent-decodes
 * either on its own. Split before decoding: an escaped "?" (%3F) must not end the path.
 */
#include "platform/http_server/url_codec.h"

#include "platform/core/text.h"

namespace platform::http {

TargetParts split_target(std::string_view target) {
    // Absolute form (a request through a proxy): drop "scheme://authority".
    if (auto scheme_end = target.find("://");
        scheme_end != std::string_view::npos && !target.starts_with("/")) {
        auto path_start = target.find_first_of("/?", scheme_end + 3);
        target = path_start == std::string_view::npos ? std::string_view("/")
                                                      : target.substr(path_start);
    }
    auto q = target.find('?');
    if (q == std::string_view::npos) {
        return {target, {}};
    }
    return {target.substr(0, q), target.substr(q + 1)};
}

std::optional<std::string> decode_path(std::string_view raw_path) {
    return platform::percent_decode(raw_path, false);
}

std::optional<std::string> decode_query_component(std::string_view text) {
    return platform::percent_decode(text, true);
}

} // namespace platform::http
