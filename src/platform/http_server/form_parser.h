#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http_server/message.h"

namespace platform::http {

// A header value of the form `value; name=param; name="quoted"`: the value lower-cased and
// trimmed, parameter names lower-cased.
struct HeaderValue {
    std::string value;
    std::map<std::string, std::string> params;
};
HeaderValue parse_header_value(std::string_view text);

// Appends the pairs of "a=1&b=2" in order; "+" is a blank. Empty pieces, pieces holding ";"
// and pieces with a malformed escape are skipped.
void parse_urlencoded(std::string_view text, FormValues& out);

// Appends the non-file fields of a multipart/form-data body in order. Returns false when the
// body or the boundary is malformed (fields found before the fault are kept).
bool parse_multipart(std::string_view body, std::string_view boundary, FormValues& out);

// Fills request.form: a URL-encoded body (POST, PUT, PATCH) first, then the query, then a
// multipart body (any method but GET and HEAD). A body parsed as a form is used up.
void parse_request_form(Request& request);

} // namespace platform::http
