#include "platform/http_server/reply.h"

#include <chrono>

#include "platform/http_server/compression.h"
#include "platform/http_server/http_date.h"
#include "platform/http_server/server.h"
#include "platform/log/logger.h"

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

// The Date of the replies: formatted once a second on each thread.
const std::string& current_http_date() {
    thread_local std::chrono::sys_seconds formatted_at{};
    thread_local std::string text;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    if (text.empty() || now != formatted_at) {
        text = format_http_date(now);
        formatted_at = now;
    }
    return text;
}

bool status_without_body(int status) {
    return status < 200 || status == 204 || status == 304;
}

bool is_token(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!is_token_byte(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool header_field_safe(std::string_view name, std::string_view value) {
    if (!is_token(name)) {
        return false;
    }
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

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

WireReply build_reply(Response response, const ReplyContext& context) {
    for (const auto& [name, value] : response.headers.fields()) {
        if (!header_field_safe(name, value)) {
            // Called on an I/O thread too: never wait for room in the log queue.
            log::logger().write_nowait(
                log::Level::Error,
                fmt::format("refused a reply header that would split the header: {}",
                            log::outside_text(name, 256)));
            response = Response::empty(500);
            break;
        }
    }

    WireReply wire;
    auto& header = wire.header;
    header.version(context.version);
    header.result(static_cast<unsigned>(response.status));

    auto& headers = response.headers;
    std::string body = std::move(response.body);
    if (status_without_body(response.status)) {
        body.clear();
        response.file.reset();
    }
    const bool file = response.file.has_value();

    bool compressed = false;
    if (!file && context.compress && context.method == "GET" && body.size() >= kMinCompressSize &&
        !headers.has("Content-Encoding")) {
        if (auto encoding = choose_encoding(context.accept_encoding); !encoding.empty()) {
            if (auto packed = compress_body(body, encoding)) {
                body = std::move(*packed);
                headers.set("Content-Encoding", encoding);
                compressed = true;
            }
        }
    }
    if (compressed) {
        // Caches must not hand the compressed body to a client that did not ask for it.
        headers.add("Vary", "Accept-Encoding");
    }
    if (!compressed && !file && !body.empty() && !headers.has("Content-Type")) {
        headers.set("Content-Type", sniff_content_type(body));
    }
    // The writer owns these.
    headers.remove("Content-Length");
    headers.remove("Transfer-Encoding");
    headers.remove("Connection");

    for (const auto& [name, value] : headers.fields()) {
        header.insert(canonical_header_name(name), value);
    }
    if (!headers.has("Date")) {
        header.set(beast_http::field::date, current_http_date());
    }
    if (!headers.has("Server")) {
        header.set(beast_http::field::server, "glimmerbox");
    }
    const std::uint64_t length = file ? response.file->length : body.size();
    if (!status_without_body(response.status)) {
        header.set(beast_http::field::content_length, std::to_string(length));
    }
    // A HEAD reply announces the length of the body it does not carry.
    wire.send_body =
        context.method != "HEAD" && !status_without_body(response.status) && length > 0;
    if (wire.send_body) {
        wire.body = std::move(body);
        wire.file = std::move(response.file);
        wire.held = std::move(response.held);
    }
    wire.keep_alive = context.keep_alive;
    if (context.keep_alive) {
        if (context.version < 11) {
            header.set(beast_http::field::connection, "keep-alive");
        }
    } else if (context.version >= 11) {
        header.set(beast_http::field::connection, "close");
    }
    return wire;
}

} // namespace platform::http
