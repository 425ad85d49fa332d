#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>

#include "platform/http_server/message.h"

namespace platform::http {

using WireHeader = boost::beast::http::response_header<>;

// What the writer needs to know of the request a reply answers.
struct ReplyContext {
    std::string method;
    unsigned version = 11;
    bool keep_alive = true;
    std::string accept_encoding;
    // Response compression applies to action replies only, and only when switched on.
    bool compress = false;
};

// A reply ready for the wire: the complete header (Content-Length included) and the body's
// source, written in windows so that a slow reader holds no more than a window at a time.
struct WireReply {
    unsigned version = 11;
    unsigned status = 200;
    // In the order they go out, names in canonical form, every one checked: none can split the
    // header.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    std::optional<FileSlice> file;
    // The action's Response::held, dropped with the reply.
    std::shared_ptr<void> held;
    // False for HEAD and for statuses without a body: only the header goes out.
    bool send_body = true;
    bool keep_alive = true;

    std::uint64_t body_length() const { return file ? file->length : body.size(); }
    // The status line and the fields, ended by the empty line, as the serializer writes them:
    // into `out`, replacing what it held (its capacity is kept).
    void write_head(std::string& out) const;
    // The same header for Beast's serializer (bodies sent in windows).
    WireHeader beast_header() const;
};

// Turns an action's reply into what goes on the wire: header names in canonical form, Date,
// Server, a sniffed Content-Type or a compressed body (with Vary), Content-Length, and no body
// for HEAD. A header name or value that could split the header (CR, LF, NUL, a name outside the
// token set) is never written: such a reply becomes an empty 500, with a log line.
WireReply build_reply(Response response, const ReplyContext& context);

// "content-type" -> "Content-Type", in place; a name with bytes outside the token set stays as
// it is.
void canonicalize_header_name(std::string& name);

// Whether `name: value` may be written as a header field.
bool header_field_safe(std::string_view name, std::string_view value);

} // namespace platform::http
