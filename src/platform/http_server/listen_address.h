#pragma once

// A listening address as written in a configuration: host and port.

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::http {

struct ListenAddress {
    std::string host; // empty: all interfaces
    unsigned short port = 0;
};

// "host:port", "[v6 address]:port" or ":port".
platform::Result<ListenAddress> parse_listen_address(std::string_view text);

} // namespace platform::http
