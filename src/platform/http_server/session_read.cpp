// Reading a request: its header, the checks of its framing and its limits, and its body in
// chunks under the route's limit.

#include "platform/http_server/session.h"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/core/text.h"
#include "platform/http_server/url_codec.h"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

std::string_view to_std(beast::string_view s) {
    return {s.data(), s.size()};
}

// The last coding of a Transfer-Encoding list, lower-cased.
std::string last_coding(std::string_view list) {
    auto comma = list.rfind(',');
    auto last =
        platform::trim_blanks(comma == std::string_view::npos ? list : list.substr(comma + 1));
    return platform::ascii_lower(last);
}

} // namespace

void Session::read_header() {
    if (context_.stopping()) {
        shutdown();
        return;
    }
    const auto& options = context_.options();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    // The body limit depends on the route, known only once the header is in. The parser checks
    // Content-Length against its limit while parsing the header, so it starts unbounded.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    request_.clear();
    body_reservation_.reset();
    route_ = nullptr;
    static_ = {};
    counted_as_ = nullptr;
    watch_idle(options.idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

int Session::framing_status() const {
    const auto& message = parser_->get();
    // Exactly one Host in HTTP/1.1.
    const auto hosts = message.count(bhttp::field::host);
    if (hosts > 1 || (hosts == 0 && message.version() >= 11)) {
        return 400;
    }
    if (message.count(bhttp::field::transfer_encoding) > 0) {
        // A body is framed by chunked coding last, or the request cannot be read safely; a
        // Content-Length beside it is a smuggling attempt.
        if (message.version() < 11 || message.count(bhttp::field::content_length) > 0 ||
            message.count(bhttp::field::transfer_encoding) > 1 ||
            last_coding(to_std(message[bhttp::field::transfer_encoding])) != "chunked") {
            return 400;
        }
    }
    return 0;
}

void Session::on_header(beast::error_code ec) {
    // Counted as "other" until a route or a static file is chosen; a connection that ends
    // without a reply counts nothing.
    if (const ServerMetrics* metrics = context_.metrics(); metrics != nullptr) {
        header_done_ = std::chrono::steady_clock::now();
        counted_as_ = &metrics->unrouted();
    }
    if (ec) {
        on_header_error(ec);
        return;
    }
    context_.request_started();
    in_flight_ = true;
    if (!take_request() || !choose_handler() || !bound_body()) {
        return; // refused
    }
    if (!parser_->is_done() &&
        beast::iequals(parser_->get()[bhttp::field::expect], "100-continue")) {
        continue_ = {};
        continue_.version(11);
        continue_.result(bhttp::status::continue_);
        bhttp::async_write(stream_, continue_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) {
                               self->on_continue_sent(ec);
                           });
        return;
    }
    read_body();
}

void Session::on_header_error(beast::error_code ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        refuse(431, true);
    } else if (is_parse_error(ec) && ec != bhttp::error::end_of_stream &&
               ec != bhttp::error::partial_message) {
        reply_now(refusal(400), true);
    } else {
        shutdown(); // the client closed mid-header, a timeout, a reset
    }
}

bool Session::take_request() {
    if (int status = framing_status(); status != 0) {
        reply_now(refusal(status), true);
        return false;
    }
    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    if (!method_allowed(request_.method)) {
        reply_now(refusal(405), !parser_->is_done());
        return false;
    }
    auto parts = split_target(request_.target);
    auto path = decode_path(parts.raw_path);
    if (!path) {
        reply_now(refusal(400), true);
        return false;
    }
    request_.path = std::move(*path);
    request_.raw_query = std::string(parts.raw_query);
    for (const auto& field : message) {
        request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request_.client_address = client_address_;
    return true;
}

bool Session::choose_handler() {
    if (request_.method == "GET" || request_.method == "HEAD") {
        static_ = context_.static_directory().resolve(request_.path);
    }
    const ServerMetrics* metrics = context_.metrics();
    if (static_.kind != StaticTarget::Kind::NotStatic) {
        if (metrics != nullptr) {
            counted_as_ = &metrics->static_files();
        }
        return true;
    }
    route_ = context_.router().match(request_.path);
    if (metrics != nullptr && route_ != nullptr) {
        counted_as_ =
            &metrics->route(static_cast<std::size_t>(route_ - context_.router().routes().data()));
    }
    // A full pool refuses before the body is read.
    if (route_ != nullptr && context_.pool_for(route_).full()) {
        refuse(503, !parser_->is_done());
        return false;
    }
    return true;
}

bool Session::bound_body() {
    if (route_ != nullptr) {
        body_limit_ = route_->body_limit;
        truncate_ = route_->truncate_body;
    } else {
        body_limit_ = 0; // nobody reads it: drain it like a cut body
        truncate_ = true;
    }
    const std::uint64_t accepted =
        truncate_ ? std::max(context_.options().truncated_body_hard_limit, body_limit_)
                  : body_limit_;
    if (auto length = parser_->content_length(); length && *length > accepted) {
        refuse(413, true);
        return false;
    }
    parser_->body_limit(accepted);
    return true;
}

void Session::on_continue_sent(beast::error_code ec) {
    if (ec) {
        shutdown();
        return;
    }
    read_body();
}

void Session::read_body() {
    if (parser_->is_done()) {
        hand_to_pool();
        return;
    }
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    watch_idle(context_.options().idle_timeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) {
        ec = {};
    }
    if (ec == bhttp::error::body_limit) {
        refuse(413, true);
        return;
    }
    if (ec == bhttp::error::buffer_overflow) {
        // A chunk header line or a trailer section beyond the bound.
        reply_now(refusal(400), true);
        return;
    }
    if (ec) {
        if (is_parse_error(ec) && ec != bhttp::error::partial_message &&
            ec != bhttp::error::end_of_stream) {
            reply_now(refusal(400), true);
        } else {
            shutdown();
        }
        return;
    }
    // Keep what fits under the route's limit; the rest is read and dropped.
    const std::size_t got = chunk_.size() - parser_->get().body().size;
    const std::size_t room = body_limit_ - std::min(body_limit_, request_.body.size());
    const std::size_t kept = std::min(got, room);
    if (kept > 0 && !body_reservation_.grow(context_, kept)) {
        // Bodies held by all connections together are at their bound.
        refuse(503, true);
        return;
    }
    request_.body.append(chunk_.data(), kept);
    if (kept < got) {
        request_.body_truncated = true;
    }
    read_body();
}

} // namespace platform::http
