// A request read: answered here (a static file, a quick answer) or handed to its route's pool,
// whose reply comes back to the connection's thread; meanwhile a client that leaves is noticed.

#include "platform/http_server/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/core/sizes.h"
#include "platform/http_server/dispatch.h"
#include "platform/http_server/form_parser.h"
#include "platform/log/logger.h"

namespace platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::uintmax_t kInlineStaticBytes = 256 * platform::kKiB;

} // namespace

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
    // Static files are answered here: small ones come from the page cache in microseconds, and
    // large ones are sent in windows read off this thread.
    if (static_.kind != StaticTarget::Kind::NotStatic || route_ == nullptr) {
        Response response = static_.kind == StaticTarget::Kind::File
                                ? serve_static_file(static_.file, request_.headers,
                                                    kInlineStaticBytes, request_.method == "HEAD")
                            : static_.kind == StaticTarget::Kind::Forbidden ? Response::empty(403)
                                                                            : Response::empty(404);
        write(std::make_shared<WireReply>(build_reply(std::move(response), reply_context)), false);
        return;
    }
    if (route_->quick && request_.body.empty() &&
        (request_.method == "GET" || request_.method == "HEAD")) {
        if (auto answer = try_quick()) {
            write(std::make_shared<WireReply>(build_reply(std::move(*answer), reply_context)),
                  false);
            return;
        }
    }
    HandlerPool& pool = context_.pool_for(route_);
    if (!pool.try_admit()) {
        refuse(503, false);
        return;
    }
    pause_idle_watch(); // the action takes as long as it takes
    if (!route_->truncate_body) {
        request_.body_truncated = false;
    }
    client_gone_ = std::make_shared<std::atomic<bool>>(false);
    request_.client_gone = client_gone_;
    net::post(pool.pool(), [self = shared_from_this(), home = stream_.get_executor(), &pool,
                            request = std::move(request_), route = route_,
                            reservation = std::move(body_reservation_),
                            reply_context = std::move(reply_context)]() mutable {
        std::shared_ptr<WireReply> wire;
        // Nothing that happens in an action may end the process.
        try {
            Response response = run_action(*route, request, self->context_.options().run_mode);
            wire = std::make_shared<WireReply>(build_reply(std::move(response), reply_context));
        } catch (...) {
            try {
                log::logger().write_nowait(log::Level::Critical,
                                           "failure while answering a request: reply 500");
                wire =
                    std::make_shared<WireReply>(build_reply(Response::empty(500), reply_context));
            } catch (...) {
                wire.reset();
            }
        }
        pool.release();
        reservation.reset();
        // The reply goes back to the connection's I/O thread, and with it this job's hold on
        // the session: were the last one dropped here, the session would close its socket and
        // cancel its timers on this thread while its I/O thread runs.
        net::post(home, [self = std::move(self), wire = std::move(wire)]() mutable {
            self->stop_watching();
            if (!wire) {
                self->shutdown();
                return;
            }
            self->write(std::move(wire), false);
        });
    });
    watch_client();
}

std::optional<Response> Session::try_quick() {
    std::optional<Response> answer;
    try {
        parse_request_form(request_);
        answer = route_->quick(request_);
    } catch (...) {
        answer.reset();
    }
    // The action parses the form itself.
    request_.form.clear();
    return answer;
}

void Session::watch_client() {
    stream_.async_wait(net::ip::tcp::socket::wait_read, [self = shared_from_this(),
                                                         gone =
                                                             client_gone_](beast::error_code ec) {
        if (ec || self->client_gone_ != gone) {
            return; // the reply came first
        }
        // Readable while the action runs: the end of the stream or an error says the client
        // has gone; bytes (a pipelined request) say nothing, and the watch ends there.
        char byte = 0;
        const ssize_t n = ::recv(self->stream_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            gone->store(true, std::memory_order_relaxed);
        } else if (n < 0) {
            self->watch_client();
        }
    });
}

void Session::stop_watching() {
    client_gone_.reset();
    beast::error_code ec;
    stream_.cancel(ec);
}

void Session::reply_now(Response response, bool close) {
    auto context = reply_context(false);
    if (close) {
        context.keep_alive = false;
    }
    write(std::make_shared<WireReply>(build_reply(std::move(response), context)), close);
}

void Session::refuse(int status, bool close) {
    if (const ServerMetrics* metrics = context_.metrics(); metrics != nullptr) {
        metrics->refused(status);
    }
    reply_now(refusal(status), close);
}

} // namespace platform::http
