#include "platform/http_server/url_codec.h"

#include "platform/core/text.h"

namespace platform::http {

namespace {

using platform::hex_value;

std::optional<std::string> decode(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) {
                return std::nullopt;
            }
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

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
    return decode(raw_path, false);
}

std::optional<std::string> decode_query_component(std::string_view text) {
    return decode(text, true);
}

} // namespace platform::http
