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

// What the text given to escape_path is.
enum class PathText {
    as_sent, // a path as a client sent it: its "%" escapes stay as they are
    plain,   // unescaped bytes (an object key): "%" is escaped too
};

// `text` with every byte a URL path cannot hold as it is percent-encoded (upper-case hex): the
// controls, the blank, the bytes above 0x7E and " # < > ? \ ^ ` { | }; a plain text's "%" too.
// Everything else ("/", "(", "+", "=" ...) stays, so the path of an object key is spelled the
// way the proxy's cache names a request for it.
std::string escape_path(std::string_view text, PathText kind);

// The text between "?" and "#" (empty when the URL has none).
std::string_view query_of(std::string_view url);

} // namespace platform::http_client
