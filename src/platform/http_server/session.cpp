#include "platform/http_server/session.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/http_server/dispatch.h"
#include "platform/http_server/url_codec.h"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

using namespace std::string_view_literals;

constexpr std::array kAllowedMethods = {
    "GET"sv,     "POST"sv,  "PUT"sv,  "DELETE"sv, "PATCH"sv,    "OPTIONS"sv,   "HEAD"sv, "TRACE"sv,
    "CONNECT"sv, "MKCOL"sv, "COPY"sv, "MOVE"sv,   "PROPFIND"sv, "PROPPATCH"sv, "LOCK"sv, "UNLOCK"sv,
};

bool method_allowed(std::string_view method) {
    return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) !=
           kAllowedMethods.end();
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// After a reply that ends the connection, unread request bytes are drained for a moment so
// that closing does not reset the connection before the client has read the reply.
constexpr std::size_t kLingerBytes = 1 << 20;
constexpr std::chrono::seconds kLingerTime{1};

constexpr std::uintmax_t kInlineStaticBytes = 256 * 1024;

struct Linger : std::enable_shared_from_this<Linger> {
    explicit Linger(std::shared_ptr<Session> s, beast::tcp_stream& st)
        : session(std::move(s)), stream(st) {}
    void run() {
        stream.async_read_some(net::buffer(buf),
                               [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                   self->drained += n;
                                   if (!ec && self->drained < kLingerBytes) {
                                       self->run();
                                   }
                               });
    }
    std::shared_ptr<Session> session; // keeps the stream alive
    beast::tcp_stream& stream;
    std::array<char, 8192> buf{};
    std::size_t drained = 0;
};

} // namespace

Session::Session(net::ip::tcp::socket&& socket, ServerContext& context)
    : stream_(std::move(socket)), context_(context) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        auto address = endpoint.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = address.to_v6().to_v4();
        }
        client_address_ = address.to_string();
    }
    context_.add_session(this);
}

Session::~Session() {
    finish_request();
    context_.remove_session(this);
}

void Session::start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
}

void Session::close_now() {
    beast::error_code ec;
    stream_.socket().close(ec);
}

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
    request_ = Request{};
    route_ = nullptr;
    static_ = {};
    stream_.expires_after(options.idle_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Session::on_header(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) {
        reply_now(431, true);
        return;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        shutdown();
        return;
    }
    if (ec) {
        if (is_parse_error(ec)) {
            reply_now(400, true);
        } else {
            shutdown(); // timeout, reset
        }
        return;
    }
    context_.request_started();
    in_flight_ = true;

    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    if (!method_allowed(request_.method)) {
        reply_now(405, !parser_->is_done());
        return;
    }
    auto parts = split_target(request_.target);
    auto path = decode_path(parts.raw_path);
    if (!path) {
        reply_now(400, true);
        return;
    }
    request_.path = std::move(*path);
    request_.raw_query = std::string(parts.raw_query);
    for (const auto& field : message) {
        request_.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request_.client_address = client_address_;

    const auto& options = context_.options();
    if (request_.method == "GET" || request_.method == "HEAD") {
        static_ = context_.static_directory().resolve(request_.path);
    }
    if (static_.kind == StaticTarget::Kind::NotStatic) {
        route_ = context_.router().match(request_.path);
    }
    if (route_ != nullptr) {
        body_limit_ = route_->body_limit;
        truncate_ = route_->truncate_body;
    } else {
        body_limit_ = 0; // nobody reads it: drain it like a cut body
        truncate_ = true;
    }
    const std::uint64_t accepted =
        truncate_ ? std::max(options.truncated_body_hard_limit, body_limit_) : body_limit_;
    if (auto length = parser_->content_length(); length && *length > accepted) {
        reply_now(413, true);
        return;
    }
    parser_->body_limit(accepted);

    if (!parser_->is_done() && beast::iequals(message[bhttp::field::expect], "100-continue")) {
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
    stream_.expires_after(context_.options().idle_timeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
}

void Session::on_body(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) {
        ec = {};
    }
    if (ec == bhttp::error::body_limit) {
        reply_now(413, true);
        return;
    }
    if (ec) {
        if (is_parse_error(ec) && ec != bhttp::error::partial_message &&
            ec != bhttp::error::end_of_stream) {
            reply_now(400, true);
        } else {
            shutdown();
        }
        return;
    }
    // Keep what fits under the route's limit; the rest is read and dropped.
    const std::size_t got = chunk_.size() - parser_->get().body().size;
    const std::size_t room = body_limit_ - std::min(body_limit_, request_.body.size());
    const std::size_t kept = std::min(got, room);
    request_.body.append(chunk_.data(), kept);
    if (kept < got) {
        request_.body_truncated = true;
    }
    read_body();
}

ReplyContext Session::reply_context(bool compress) const {
    ReplyContext context;
    context.method = request_.method;
    if (parser_) {
        context.version = parser_->get().version();
        context.keep_alive = parser_->get().keep_alive();
        context.accept_encoding = std::string(parser_->get()[bhttp::field::accept_encoding]);
    }
    context.compress = compress && context_.options().enable_gzip;
    return context;
}

void Session::hand_to_pool() {
    auto reply_context = this->reply_context(route_ != nullptr);
    // Small static files come from the page cache in microseconds: answering them here saves two
    // thread hops. Large ones are read on the pool so that no connection waits behind them.
    if (static_.kind == StaticTarget::Kind::Forbidden ||
        (static_.kind == StaticTarget::Kind::File && static_.file->size <= kInlineStaticBytes)) {
        auto response = static_.kind == StaticTarget::Kind::File
                            ? serve_static_file(*static_.file, request_.headers)
                            : Response::empty(403);
        // The deadline of this request's read still holds: re-arming it would cost a timer
        // update for a write that is done in microseconds.
        write(std::make_shared<WireResponse>(build_reply(std::move(response), reply_context)),
              false, false);
        return;
    }
    stream_.expires_never(); // the action takes as long as it takes
    if (route_ == nullptr || !route_->truncate_body) {
        request_.body_truncated = false;
    }
    net::post(context_.pool(), [self = shared_from_this(), home = stream_.get_executor(),
                                request = std::move(request_), route = route_, target = static_,
                                reply_context = std::move(reply_context)]() mutable {
        Response response;
        switch (target.kind) {
        case StaticTarget::Kind::File:
            response = serve_static_file(*target.file, request.headers);
            break;
        case StaticTarget::Kind::Forbidden:
            response = Response::empty(403);
            break;
        case StaticTarget::Kind::NotStatic:
            response = route != nullptr
                           ? run_action(*route, request, self->context_.options().run_mode)
                           : Response::empty(404);
            break;
        }
        auto wire = std::make_shared<WireResponse>(build_reply(std::move(response), reply_context));
        // The reply goes back to the connection's I/O thread.
        net::post(home, [self, wire = std::move(wire)]() mutable {
            self->write(std::move(wire), false);
        });
    });
}

void Session::reply_now(int status, bool close) {
    auto context = reply_context(false);
    if (close) {
        context.keep_alive = false;
    }
    write(std::make_shared<WireResponse>(build_reply(Response::empty(status), context)), close);
}

void Session::write(std::shared_ptr<WireResponse> reply, bool close, bool fresh_deadline) {
    reply_ = std::move(reply);
    if (fresh_deadline) {
        stream_.expires_after(context_.options().idle_timeout);
    }
    bhttp::async_write(stream_, *reply_,
                       [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                           self->on_write(close, ec);
                       });
}

void Session::on_write(bool close, beast::error_code ec) {
    finish_request();
    if (ec) {
        return; // the socket closes with the session
    }
    if (close || reply_->need_eof()) {
        shutdown();
        return;
    }
    reply_.reset();
    read_header();
}

void Session::finish_request() {
    if (in_flight_) {
        in_flight_ = false;
        context_.request_finished();
    }
}

void Session::shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        return;
    }
    stream_.expires_after(kLingerTime);
    std::make_shared<Linger>(shared_from_this(), stream_)->run();
}

} // namespace platform::http
