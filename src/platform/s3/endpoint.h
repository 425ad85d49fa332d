#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::s3 {

// An absolute http/https URL that S3 requests go to, split once so that every request and
// signature uses the same host text.
struct Endpoint {
    std::string scheme;    // "http" or "https"
    std::string host;      // lower-case; an IPv6 address keeps its brackets
    int port = 0;          // the explicit port, or 80/443
    std::string base_path; // "" or "/prefix" without a trailing "/"

    bool default_port() const { return port == (scheme == "https" ? 443 : 80); }
    // "scheme://host:port" with the port always written: the form origins are compared in.
    std::string origin() const;
    // The Host header (and signed host): the port only when it is not the scheme's default.
    std::string host_header() const;
};

// Parses `text` with libcurl's URL parser. Anything but an absolute http or https URL with a
// host is an error. User info, query and fragment are dropped.
Result<Endpoint> parse_endpoint(std::string_view text);

} // namespace platform::s3
