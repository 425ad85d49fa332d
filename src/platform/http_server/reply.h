#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http_server/message.h"

namespace platform::http {

using WireResponse = boost::beast::http::response<boost::beast::http::string_body>;

// What the writer needs to know of the request a reply answers.
struct ReplyContext {
    std::string method;
    unsigned version = 11;
    bool keep_alive = true;
    std::string accept_encoding;
    // Response compression applies to action replies only, and only when switched on.
    bool compress = false;
};

// Turns an action's reply into what goes on the wire: header names in canonical form, Date,
// Server, a sniffed Content-Type or a compressed body, Content-Length, and no body for HEAD.
WireResponse build_reply(Response response, const ReplyContext& context);

// "content-type" -> "Content-Type"; a name with bytes outside the token set stays as it is.
std::string canonical_header_name(std::string_view name);

} // namespace platform::http
