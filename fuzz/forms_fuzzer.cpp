// Form values from URL-encoded text and multipart bodies. The input is NUL-separated: method,
// Content-Type, query, body. Checks: a URL-encoded form written back with every byte escaped
// reads as the same pairs; a multipart value is always a piece of the body; a body read as a
// form is used up.
#include <algorithm>
#include <string>

#include "fuzz_check.h"
#include "platform/http_server/form_parser.h"

namespace {

using platform::http::FormValues;

// Turns each byte into a percent sign and two hex digits, so '&' (0x26) becomes "%26" and no
// separator, '+' or '%' in a name or value can be taken for syntax when the text is read again.
std::string escape_all(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Unsigned keeps c >> 4 within 0 to 15; a negative char would index before kHex.
    for (unsigned char c : text) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

void check_urlencoded(std::string_view text) {
    FormValues values;
    platform::http::parse_urlencoded(text, values);
    // n separators give at most n + 1 pairs: "a=1&b=2" has one '&' and two pairs.
    FUZZ_CHECK(values.values().size() <=
               static_cast<std::size_t>(std::count(text.begin(), text.end(), '&')) + 1);
    std::string written;
    for (const auto& [name, value] : values.values()) {
        FUZZ_CHECK(name.size() + value.size() <= text.size());
        // Even a pair with empty name and value writes "=", so only the first pair goes without a
        // leading '&'.
        written += (written.empty() ? "" : "&") + escape_all(name) + "=" + escape_all(value);
    }
    FormValues again;
    platform::http::parse_urlencoded(written, again);
    FUZZ_CHECK(again.values() == values.values());
}

void check_multipart(std::string_view body, std::string_view boundary) {
    FormValues values;
    platform::http::parse_multipart(body, boundary, values);
    for (const auto& [name, value] : values.values()) {
        FUZZ_CHECK(!name.empty());
        // An empty value passes, as find places it at 0.
        FUZZ_CHECK(body.find(value) != std::string_view::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto pieces = fuzz::split(fuzz::as_text(data, size), '\0', 4);
    // split returns at least one piece, so back() is valid even on empty input.
    if (pieces.size() < 4) {
        check_urlencoded(pieces.back());
        return 0;
    }
    platform::http::Request request;
    request.method = std::string(pieces[0]);
    request.headers.add("Content-Type", std::string(pieces[1]));
    request.raw_query = std::string(pieces[2]);
    request.body = std::string(pieces[3]);
    // Reads the form and may empty request.body; pieces still view the input, so the original body
    // stays at hand for the checks below.
    platform::http::parse_request_form(request);

    const auto type = platform::http::parse_header_value(pieces[1]);
    const bool body_method = request.method != "GET" && request.method != "HEAD";
    if (body_method && pieces[1].find("multipart/form-data") != std::string_view::npos) {
        FUZZ_CHECK(request.body.empty());
        if (auto boundary = type.params.find("boundary"); boundary != type.params.end()) {
            check_multipart(pieces[3], boundary->second);
        }
    } else if (type.value == "application/x-www-form-urlencoded" &&
               (request.method == "POST" || request.method == "PUT" || request.method == "PATCH")) {
        FUZZ_CHECK(request.body.empty());
    } else {
        // A GET, or a DELETE with a URL-encoded type, lands here and must keep its body unchanged.
        FUZZ_CHECK(request.body == pieces[3]);
    }
    check_urlencoded(pieces[2]);
    check_urlencoded(pieces[3]);
    // The Content-Type text serves as an arbitrary boundary, so the multipart reader runs whatever
    // the method.
    check_multipart(pieces[3], pieces[1]);
    return 0;
}
