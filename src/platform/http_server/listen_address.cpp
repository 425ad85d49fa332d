/*
 * Splits a configured listening address into host and port; every malformed text gets the same
 * error, which quotes it whole.
 */
#include "platform/http_server/listen_address.h"

#include "platform/core/text.h"

namespace platform::http {

platform::Result<ListenAddress> parse_listen_address(std::string_view text) {
    const auto bad = [&] {
        return platform::fail("not an address and port: \"" + std::string(text) + "\"");
    };
    // The last colon, since a v6 host has colons of its own: "[::1]:80" splits into "[::1]" and
    // "80". An unbracketed "::1" splits too, into ":" and "1", and is refused below for the colon
    // left in its host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return bad();
    }
    std::string_view host = text.substr(0, colon);
    if (host.starts_with('[') != host.ends_with(']')) {
        return bad();
    }
    if (host.starts_with('[')) {
        host = host.substr(1, host.size() - 2);
        if (host.empty()) {
            return bad();
        }
    } else if (host.find(':') != std::string_view::npos) {
        return bad(); // an IPv6 address needs its brackets
    }
    const auto port = platform::parse_decimal(text.substr(colon + 1));
    if (!port || *port < 0 || *port > 65535) {
        return bad();
    }
    return ListenAddress{std::string(host), static_cast<unsigned short>(*port)};
}

} // namespace platform::http
