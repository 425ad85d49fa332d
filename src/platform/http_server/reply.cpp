/*
 * Turns an action's reply into the header fields and body source that go on the wire.
 * build_reply() checks the fields first, then settles the body, and only then adds the fields that
 * depend on it, since Content-Length must count the bytes after compression. The WireReply it
 * returns can give its header as text, through write_head(), or as a Beast header, through
 * beast_header(); both read the same field list. The checks on names share one table built at
 * compile time.
 */
#include "platform/http_server/reply.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include "platform/http_server/compression.h"
#include "platform/http_server/http_date.h"
#include "platform/http_server/server.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace beast_http = boost::beast::http;

namespace {

constexpr std::size_t kMinCompressSize = 20;

// The bytes a header name may hold (RFC 9110's tchar), as a table: every reply checks every
// byte of its names.
constexpr std::array<bool, 256> kTokenBytes = [] {
    std::array<bool, 256> table{};
    for (char c : std::string_view("0123456789abcdefghijklmnopqrstuvwxyz"
                                   "ABCDEFGHIJKLMNOPQRSTUVWXYZ!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

// The unsigned parameter matters: a byte of 0x80 or more lands in the upper half of the table,
// where every entry is false, instead of becoming a negative index.
bool is_token_byte(unsigned char c) {
    return kTokenBytes[c];
}

// The Date of the replies: formatted once a second on each thread.
const std::string& current_http_date() {
    // Each thread has its own text, so no lock is needed. The reference handed out is to that
    // text, which a call in a later second rewrites: copy it to keep it.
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

// The value may hold any byte but CR, LF and NUL, and may be empty; the name may not.
bool header_field_safe(std::string_view name, std::string_view value) {
    if (!is_token(name)) {
        return false;
    }
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

void canonicalize_header_name(std::string& name) {
    // The whole name is checked before a byte is changed, so a refused name is never left half
    // converted.
    for (unsigned char c : name) {
        if (!is_token_byte(c)) {
            return;
        }
    }
    // True at the start and after each hyphen: "x-CACHE-id" becomes "X-Cache-Id".
    bool upper = true;
    for (auto& c : name) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        upper = c == '-';
    }
}

void WireReply::write_head(std::string& out) const {
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    // Exactly three digits whatever the number: 404 gives 4, 0 and 4, and the remainders keep each
    // place to a single digit.
    char digits[3] = {static_cast<char>('0' + status / 100 % 10),
                      static_cast<char>('0' + status / 10 % 10),
                      static_cast<char>('0' + status % 10)};
    out.append(digits, sizeof digits);
    out += ' ';
    const auto reason = beast_http::obsolete_reason(static_cast<beast_http::status>(status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    for (const auto& [name, value] : fields) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    out += "\r\n";
}

WireHeader WireReply::beast_header() const {
    WireHeader header;
    header.version(version);
    header.result(status);
    for (const auto& [name, value] : fields) {
        // insert() rather than set(), so that repeated fields such as Set-Cookie all stay.
        header.insert(name, value);
    }
    return header;
}

WireReply build_reply(Response response, const ReplyContext& context) {
    for (const auto& [name, value] : response.headers.fields()) {
        if (!header_field_safe(name, value)) {
            // Called on an I/O thread too: never wait for room in the log queue.
            log::logger().write_nowait(
                log::Level::Error,
                fmt::format("refused a reply header that would split the header: {}",
                            log::outside_text(name, 256)));
            // This replaces the list the loop is walking, and `name` and `value` with it: the log
            // line has to come before, and the loop must end at once.
            response = Response::empty(500);
            break;
        }
    }

    WireReply wire;
    wire.version = context.version;
    wire.status = static_cast<unsigned>(response.status);

    auto& headers = response.headers;
    std::string body = std::move(response.body);
    // Dropped before the steps below, so that they neither compress nor sniff a body that will not
    // be sent.
    if (status_without_body(response.status)) {
        body.clear();
        response.file.reset();
    }
    const bool file = response.file.has_value();

    bool compressed = false;
    if (!file && context.compress && context.method == "GET" && body.size() >= kMinCompressSize &&
        !headers.has("Content-Encoding")) {
        // Either step may decline, with an empty encoding or no packed result; the body then goes
        // on as it was.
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

    // Asked now, because take_fields() leaves the headers empty.
    const bool has_date = headers.has("Date");
    const bool has_server = headers.has("Server");
    auto& fields = wire.fields;
    fields = headers.take_fields();
    for (auto& field : fields) {
        canonicalize_header_name(field.first);
    }
    if (!has_date) {
        fields.emplace_back("Date", current_http_date());
    }
    if (!has_server) {
        fields.emplace_back("Server", "glimmerbox");
    }
    const std::uint64_t length = file ? response.file->length : body.size();
    if (!status_without_body(response.status)) {
        fields.emplace_back("Content-Length", std::to_string(length));
    }
    // A HEAD reply announces the length of the body it does not carry.
    wire.send_body =
        context.method != "HEAD" && !status_without_body(response.status) && length > 0;
    // When nothing is sent, the body, the file's holder and `held` stay behind and are let go as
    // this call ends, not when the header has been written.
    if (wire.send_body) {
        wire.body = std::move(body);
        wire.file = std::move(response.file);
        wire.held = std::move(response.held);
    }
    wire.keep_alive = context.keep_alive;
    // HTTP/1.1 connections persist unless told otherwise and HTTP/1.0 ones close, so the field is
    // written only where the choice differs from the version's default.
    if (context.keep_alive) {
        if (context.version < 11) {
            fields.emplace_back("Connection", "keep-alive");
        }
    } else if (context.version >= 11) {
        fields.emplace_back("Connection", "close");
    }
    return wire;
}

} // namespace platform::http
