#include "platform/http_server/form_parser.h"

#include "platform/core/text.h"
#include "platform/http_server/url_codec.h"

namespace platform::http {

namespace {

constexpr auto trim = platform::trim_blanks;

// Reads one parameter value at `pos`: a quoted string (with backslash escapes) or a token
// up to the next ";".
std::string read_param_value(std::string_view text, std::size_t& pos) {
    std::string out;
    if (pos < text.size() && text[pos] == '"') {
        ++pos;
        while (pos < text.size() && text[pos] != '"') {
            if (text[pos] == '\\' && pos + 1 < text.size()) {
                ++pos;
            }
            out.push_back(text[pos++]);
        }
        if (pos < text.size()) {
            ++pos; // closing quote
        }
        auto semi = text.find(';', pos);
        pos = semi == std::string_view::npos ? text.size() : semi;
        return out;
    }
    auto semi = text.find(';', pos);
    auto end = semi == std::string_view::npos ? text.size() : semi;
    out = std::string(trim(text.substr(pos, end - pos)));
    pos = end;
    return out;
}

} // namespace

HeaderValue parse_header_value(std::string_view text) {
    HeaderValue result;
    auto semi = text.find(';');
    result.value = platform::ascii_lower(trim(text.substr(0, semi)));
    if (semi == std::string_view::npos) {
        return result;
    }
    std::size_t pos = semi + 1;
    while (pos < text.size()) {
        auto eq = text.find('=', pos);
        auto next_semi = text.find(';', pos);
        if (eq == std::string_view::npos ||
            (next_semi != std::string_view::npos && next_semi < eq)) {
            // A parameter without a value: skip it.
            if (next_semi == std::string_view::npos) {
                break;
            }
            pos = next_semi + 1;
            continue;
        }
        auto name = platform::ascii_lower(trim(text.substr(pos, eq - pos)));
        pos = eq + 1;
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
            ++pos;
        }
        auto value = read_param_value(text, pos);
        if (!name.empty()) {
            result.params.emplace(std::move(name), std::move(value));
        }
        if (pos < text.size()) {
            ++pos; // the ";"
        }
    }
    return result;
}

void parse_urlencoded(std::string_view text, FormValues& out) {
    while (!text.empty()) {
        auto amp = text.find('&');
        auto piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty() || piece.find(';') != std::string_view::npos) {
            continue;
        }
        auto eq = piece.find('=');
        auto key = decode_query_component(piece.substr(0, eq));
        auto value = decode_query_component(eq == std::string_view::npos ? std::string_view()
                                                                         : piece.substr(eq + 1));
        if (key && value) {
            out.add(std::move(*key), std::move(*value));
        }
    }
}

bool parse_multipart(std::string_view body, std::string_view boundary, FormValues& out) {
    if (boundary.empty() || boundary.size() > 70) {
        return false;
    }
    const std::string delimiter = "--" + std::string(boundary);
    const std::string next_delimiter = "\r\n" + delimiter;

    // The first delimiter may be preceded by a preamble.
    std::size_t pos;
    if (body.starts_with(delimiter)) {
        pos = delimiter.size();
    } else {
        auto found = body.find(next_delimiter);
        if (found == std::string_view::npos) {
            return false;
        }
        pos = found + next_delimiter.size();
    }

    for (;;) {
        if (body.substr(pos).starts_with("--")) {
            return true; // closing delimiter
        }
        // Transport padding, then the line break that ends the delimiter line.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) {
            ++pos;
        }
        if (body.substr(pos).starts_with("\r\n")) {
            pos += 2;
        } else {
            return false;
        }
        auto headers_end = body.find("\r\n\r\n", pos);
        std::string_view headers;
        std::size_t content_start;
        if (body.substr(pos).starts_with("\r\n")) {
            content_start = pos + 2; // a part without headers
        } else if (headers_end == std::string_view::npos) {
            return false;
        } else {
            headers = body.substr(pos, headers_end - pos);
            content_start = headers_end + 4;
        }
        auto content_end = body.find(next_delimiter, content_start);
        if (content_end == std::string_view::npos) {
            return false;
        }
        auto content = body.substr(content_start, content_end - content_start);
        pos = content_end + next_delimiter.size();

        HeaderValue disposition;
        while (!headers.empty()) {
            auto eol = headers.find("\r\n");
            auto line = headers.substr(0, eol);
            headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
            auto colon = line.find(':');
            if (colon != std::string_view::npos &&
                platform::ascii_iequals(trim(line.substr(0, colon)), "content-disposition")) {
                disposition = parse_header_value(line.substr(colon + 1));
            }
        }
        if (disposition.value != "form-data") {
            continue;
        }
        auto name = disposition.params.find("name");
        if (name == disposition.params.end() || name->second.empty()) {
            continue;
        }
        // File parts are not form values.
        if (auto file = disposition.params.find("filename");
            file != disposition.params.end() && !file->second.empty()) {
            continue;
        }
        out.add(name->second, std::string(content));
    }
}

void parse_request_form(Request& request) {
    const bool body_method = request.method != "GET" && request.method != "HEAD";
    auto content_type = request.headers.get("Content-Type").value_or(std::string_view());
    const bool multipart =
        body_method && content_type.find("multipart/form-data") != std::string_view::npos;

    HeaderValue type = parse_header_value(content_type);
    if (!multipart &&
        (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") &&
        type.value == "application/x-www-form-urlencoded") {
        parse_urlencoded(request.body, request.form);
        request.body.clear();
    }
    parse_urlencoded(request.raw_query, request.form);
    if (multipart) {
        if (auto boundary = type.params.find("boundary"); boundary != type.params.end()) {
            parse_multipart(request.body, boundary->second, request.form);
        }
        request.body.clear();
    }
}

} // namespace platform::http
