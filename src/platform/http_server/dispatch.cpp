#include "platform/http_server/dispatch.h"

#include <exception>

#include <fmt/format.h>

#include "fixed_texts.h"
#include "platform/http_server/form_parser.h"
#include "platform/http_server/url_codec.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace {

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&#34;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

Response recover(const Request& request, std::string_view what, std::string_view run_mode,
                 std::string_view frame) {
    LOG_CRITICAL(fixed_texts::kRequestUrlIs, split_target(request.target).raw_path);
    LOG_CRITICAL(fixed_texts::kHandlerCrashed, what);
    // The frame where the failure was caught; the throw site is not known here.
    LOG_CRITICAL("{}", frame);
    if (run_mode != "dev") {
        return Response::empty(500);
    }
    Response res = Response::empty(500);
    res.headers.set("Content-Type", "text/html; charset=utf-8");
    res.body = fmt::format("<!DOCTYPE html><html><head><title>500</title></head><body>"
                           "<h1>Handler crashed</h1><p>Request: {}</p><p>Error: {}</p>"
                           "<pre>{}</pre></body></html>",
                           html_escape(request.target), html_escape(what), html_escape(frame));
    return res;
}

std::string_view base_name(std::string_view file) {
    auto slash = file.rfind('/');
    return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

} // namespace

Response run_action(const Route& route, Request& request, std::string_view run_mode) {
    const auto frame = fmt::format("{}:{}", base_name(__FILE__), __LINE__);
    try {
        if (route.form_values) {
            parse_request_form(request);
        }
        Response reply = route.handler(request);
        if (reply.failure) {
            return recover(request, *reply.failure, run_mode, frame);
        }
        return reply;
    } catch (const std::exception& e) {
        return recover(request, e.what(), run_mode, frame);
    } catch (...) {
        return recover(request, "unknown error", run_mode, frame);
    }
}

} // namespace platform::http
