#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::http_client {

// The parts of an absolute URL that decide where a request goes. Scheme and host lower-cased;
// the port written out even when it is the scheme's default.
struct UrlParts {
    std::string scheme;
    std::string host; // an IPv6 address keeps its brackets
    std::string port;

    // "scheme://host:port", the key of a connection.
    std::string origin() const { return scheme + "://" + host + ":" + port; }
};

// Parses with libcurl's URL parser, without guessing a missing scheme. Any scheme parses; the
// caller decides which it accepts.
Result<UrlParts> parse_url(std::string_view url);

// The path of an absolute URL, percent-decoded and taken as written (no dot segments removed);
// neither query nor fragment is part of it.
Result<std::string> decoded_path_of(std::string_view url);

// The target of a Location header sent in reply to `base`, relative references resolved.
Result<std::string> resolve_location(std::string_view base, std::string_view location);

// "localhost" or a loopback address, for which no proxy is ever used.
bool is_loopback_host(std::string_view host);

// The text between "?" and "#" (empty when the URL has none).
std::string_view query_of(std::string_view url);

} // namespace platform::http_client
