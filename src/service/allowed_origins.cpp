#include "service/allowed_origins.h"

#include "platform/core/text.h"

namespace service {

bool origin_allowed(const platform::s3::Endpoint& endpoint, std::string_view allowed) {
    const std::string origin = endpoint.origin();
    while (!allowed.empty()) {
        auto comma = allowed.find(',');
        std::string_view entry = platform::trim_blanks(allowed.substr(0, comma));
        allowed.remove_prefix(comma == std::string_view::npos ? allowed.size() : comma + 1);
        if (entry.empty()) {
            continue;
        }
        auto parsed = platform::s3::parse_endpoint(entry);
        if (parsed && parsed->origin() == origin) {
            return true;
        }
    }
    return false;
}

} // namespace service
