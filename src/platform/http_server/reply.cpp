#include "platform/http_server/reply.h"

#include <chrono>

#include "platform/http_server/compression.h"
#include "platform/http_server/http_date.h"
#include "platform/http_server/server.h"

namespace platform::http {

namespace beast_http = boost::beast::http;

namespace {

constexpr std::size_t kMinCompressSize = 20;

bool is_token_byte(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return true;
    }
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool status_without_body(int status) {
    return status < 200 || status == 204 || status == 304;
}

} // namespace

std::string canonical_header_name(std::string_view name) {
    std::string out(name);
    for (unsigned char c : name) {
        if (!is_token_byte(c)) {
            return out;
        }
    }
    bool upper = true;
    for (auto& c : out) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = c == '-';
    }
    return out;
}

WireResponse build_reply(Response response, const ReplyContext& context) {
    WireResponse wire;
    wire.version(context.version);
    wire.result(static_cast<unsigned>(response.status));

    auto& headers = response.headers;
    std::string body = std::move(response.body);
    if (status_without_body(response.status)) {
        body.clear();
    }

    bool compressed = false;
    if (context.compress && context.method == "GET" && body.size() >= kMinCompressSize &&
        !headers.has("Content-Encoding")) {
        if (auto encoding = choose_encoding(context.accept_encoding); !encoding.empty()) {
            if (auto packed = compress_body(body, encoding)) {
                body = std::move(*packed);
                headers.set("Content-Encoding", encoding);
                compressed = true;
            }
        }
    }
    if (!compressed && !body.empty() && !headers.has("Content-Type")) {
        headers.set("Content-Type", sniff_content_type(body));
    }
    // The writer owns these.
    headers.remove("Content-Length");
    headers.remove("Transfer-Encoding");
    headers.remove("Connection");

    for (const auto& [name, value] : headers.fields()) {
        wire.insert(canonical_header_name(name), value);
    }
    if (!headers.has("Date")) {
        wire.set(beast_http::field::date, format_http_date(std::chrono::system_clock::now()));
    }
    if (!headers.has("Server")) {
        wire.set(beast_http::field::server, "glimmerbox");
    }
    if (!status_without_body(response.status)) {
        wire.content_length(body.size());
    }
    // A HEAD reply announces the length of the body it does not carry.
    if (context.method != "HEAD") {
        wire.body() = std::move(body);
    }
    wire.keep_alive(context.keep_alive);
    return wire;
}

} // namespace platform::http
