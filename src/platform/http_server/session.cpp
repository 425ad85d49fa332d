#include "platform/http_server/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "platform/http_server/dispatch.h"
#include "platform/http_server/form_parser.h"
#include "platform/http_server/url_codec.h"
#include "platform/log/logger.h"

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

std::string allowed_methods() {
    std::string out;
    for (auto m : kAllowedMethods) {
        if (!out.empty()) {
            out += ", ";
        }
        out += m;
    }
    return out;
}

bool method_allowed(std::string_view method) {
    return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) !=
           kAllowedMethods.end();
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// After a reply that ends the connection (a refusal above all: 400, 413, 431), the sending side
// is shut and what the client still sends is read and dropped until it closes, for at most this
// long and this much. Closing with unread bytes would make the kernel answer with a reset,
// which throws away the reply before the client has read it (a lingering close).
constexpr std::size_t kLingerBytes = 64 * platform::kMiB;
constexpr std::chrono::seconds kLingerTime{2};

constexpr std::uintmax_t kInlineStaticBytes = 256 * platform::kKiB;

// A reply body goes out in windows of this size, each with a fresh idle deadline.
constexpr std::size_t kWriteWindow = 256 * platform::kKiB;

// The read buffer holds a header, a chunk header line with its extensions, or the trailer
// section; a line that does not fit is refused. Beast cannot store a field of 64 KiB or more.
std::size_t read_buffer_limit(std::size_t header_limit) {
    return std::min<std::size_t>(std::max<std::size_t>(header_limit, 1024) + 16 * platform::kKiB,
                                 60000);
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

Response refusal(int status) {
    auto response = Response::empty(status);
    if (status == 503) {
        response.headers.set("Retry-After", "1");
    } else if (status == 405) {
        response.headers.set("Allow", allowed_methods());
    }
    return response;
}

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
    std::array<char, 64 * platform::kKiB> buf{};
    std::size_t drained = 0;
};

} // namespace

Session::Session(net::ip::tcp::socket&& socket, ServerContext& context)
    : stream_(std::move(socket)), buffer_(read_buffer_limit(context.options().header_limit)),
      context_(context), idle_timer_(stream_.get_executor()) {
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
    release_reply();
    if (admitted_) {
        context_.release_client(client_address_);
    }
    context_.remove_session(this);
}

void Session::start() {
    // One address may hold only so many connections: beyond, the new one is closed unread.
    admitted_ = context_.admit_client(client_address_);
    if (!admitted_) {
        close_now();
        return;
    }
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
}

void Session::watch_idle(std::chrono::steady_clock::duration limit) {
    idle_paused_ = false;
    idle_deadline_ = std::chrono::steady_clock::now() + limit;
    if (idle_timer_waiting_ && idle_timer_.expiry() <= idle_deadline_) {
        return; // it fires first and sleeps again until the new deadline
    }
    // No wait under way, or one that ends after the new deadline (a shorter limit): this one
    // replaces it.
    idle_timer_.expires_at(idle_deadline_);
    idle_timer_waiting_ = true;
    idle_timer_.async_wait(
        [weak = weak_from_this(), generation = ++idle_generation_](beast::error_code ec) {
            // A session that has ended leaves its timer nothing to do.
            if (auto self = weak.lock()) {
                self->on_idle_timer(ec, generation);
            }
        });
}

void Session::on_idle_timer(beast::error_code ec, std::uint64_t generation) {
    if (generation != idle_generation_) {
        return; // replaced by a wait for an earlier deadline
    }
    idle_timer_waiting_ = false;
    if (ec || idle_paused_) {
        return;
    }
    if (std::chrono::steady_clock::now() < idle_deadline_) {
        watch_idle(idle_deadline_ - std::chrono::steady_clock::now());
        return;
    }
    // The client took too long: every read or write under way ends with an error.
    close_now();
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
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        refuse(431, true);
        return;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        shutdown();
        return;
    }
    if (ec) {
        if (is_parse_error(ec)) {
            reply_now(refusal(400), true);
        } else {
            shutdown(); // timeout, reset
        }
        return;
    }
    context_.request_started();
    in_flight_ = true;

    if (int status = framing_status(); status != 0) {
        reply_now(refusal(status), true);
        return;
    }
    const auto& message = parser_->get();
    request_.method = std::string(message.method_string());
    request_.target = std::string(message.target());
    if (!method_allowed(request_.method)) {
        reply_now(refusal(405), !parser_->is_done());
        return;
    }
    auto parts = split_target(request_.target);
    auto path = decode_path(parts.raw_path);
    if (!path) {
        reply_now(refusal(400), true);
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
    const ServerMetrics* metrics = context_.metrics();
    if (static_.kind == StaticTarget::Kind::NotStatic) {
        route_ = context_.router().match(request_.path);
        if (metrics != nullptr && route_ != nullptr) {
            counted_as_ = &metrics->route(
                static_cast<std::size_t>(route_ - context_.router().routes().data()));
        }
        // A full pool refuses before the body is read.
        if (route_ != nullptr && context_.pool_for(route_).full()) {
            refuse(503, !parser_->is_done());
            return;
        }
    } else if (metrics != nullptr) {
        counted_as_ = &metrics->static_files();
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
        refuse(413, true);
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

void Session::watch_client() {
    stream_.socket().async_wait(
        net::ip::tcp::socket::wait_read,
        [self = shared_from_this(), gone = client_gone_](beast::error_code ec) {
            if (ec || self->client_gone_ != gone) {
                return; // the reply came first
            }
            // Readable while the action runs: the end of the stream or an error says the client
            // has gone; bytes (a pipelined request) say nothing, and the watch ends there.
            char byte = 0;
            const ssize_t n =
                ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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
    stream_.socket().cancel(ec);
}

void Session::release_reply() {
    if (reply_reserved_ > 0) {
        context_.release_reply(std::exchange(reply_reserved_, 0));
    }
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
    request_.form = FormValues{};
    return answer;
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

void Session::write(std::shared_ptr<WireReply> reply, bool close) {
    if (reply->send_body && !reply->file && !reply->body.empty()) {
        if (context_.reserve_reply(reply->body.size())) {
            reply_reserved_ = reply->body.size();
        } else {
            // Replies that wait for their readers hold all the memory they may: this one goes.
            if (const ServerMetrics* metrics = context_.metrics(); metrics != nullptr) {
                metrics->refused(503);
            }
            reply = std::make_shared<WireReply>(build_reply(refusal(503), reply_context(false)));
        }
    }
    reply_ = std::move(reply);
    reply_status_ = static_cast<int>(reply_->status);
    close_after_ = close || !reply_->keep_alive;
    if (!reply_->file && (!reply_->send_body || reply_->body.size() <= kWriteWindow)) {
        // A reply held whole that fits one window (a cache hit, a 304, an error): its header
        // and body in one gathered write, without the serializer's per-buffer machinery.
        reply_->write_head(head_);
        const std::array<net::const_buffer, 2> buffers{net::buffer(head_),
                                                       reply_->send_body ? net::buffer(reply_->body)
                                                                         : net::const_buffer()};
        watch_idle(context_.options().idle_timeout);
        net::async_write(stream_, buffers,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->on_write_done(ec);
                         });
        return;
    }
    out_.emplace(reply_->beast_header());
    serializer_.emplace(*out_);
    sent_ = 0;
    if (!reply_->send_body || reply_->file) {
        watch_idle(context_.options().idle_timeout);
    }
    if (!reply_->send_body) {
        bhttp::async_write_header(stream_, *serializer_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      self->on_write_done(ec);
                                  });
        return;
    }
    if (reply_->file) {
        bhttp::async_write_header(stream_, *serializer_,
                                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                      if (ec) {
                                          self->on_write_done(ec);
                                          return;
                                      }
                                      self->write_window();
                                  });
        return;
    }
    // The header goes out with the first window of the body, in one write.
    write_window();
}

void Session::write_window() {
    const std::uint64_t total = reply_->body_length();
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(kWriteWindow, total - sent_));
    const bool last = sent_ + size >= total;
    if (!reply_->file) {
        send_window(reply_->body.data() + sent_, size, last);
        return;
    }
    // A disk read may take a while: never on this thread.
    window_.resize(kWriteWindow);
    const FileSlice slice = *reply_->file;
    const std::uint64_t offset = slice.offset + sent_;
    net::post(context_.file_reader(), [self = shared_from_this(), home = stream_.get_executor(),
                                       fd = slice.fd, offset, size, last]() mutable {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::pread(fd, self->window_.data() + got, size - got,
                                      static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break; // an error, or the file shrank under us
            }
            got += static_cast<std::size_t>(n);
        }
        // The hold on the session goes back with the result (see hand_to_pool).
        net::post(home, [self = std::move(self), got, size, last] {
            if (got < size) {
                // The header promised more than there is: only closing tells the client.
                self->on_write_done(net::error::connection_aborted);
                return;
            }
            self->send_window(self->window_.data(), size, last);
        });
    });
}

void Session::send_window(const char* data, std::size_t size, bool last) {
    auto& body = out_->body();
    body.data = const_cast<char*>(data);
    body.size = size;
    body.more = !last;
    window_size_ = size;
    watch_idle(context_.options().idle_timeout);
    bhttp::async_write(stream_, *serializer_,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                           self->on_window_written(ec);
                       });
}

void Session::on_window_written(beast::error_code ec) {
    if (ec == bhttp::error::need_buffer) {
        ec = {};
    }
    if (ec) {
        on_write_done(ec);
        return;
    }
    sent_ += window_size_;
    if (sent_ < reply_->body_length()) {
        write_window();
        return;
    }
    on_write_done({});
}

void Session::on_write_done(beast::error_code ec) {
    release_reply();
    count_reply();
    finish_request();
    serializer_.reset();
    out_.reset();
    if (ec) {
        reply_.reset();
        close_now(); // the session ends with its last handler
        return;
    }
    reply_.reset();
    if (close_after_) {
        shutdown();
        return;
    }
    read_header();
}

void Session::count_reply() {
    if (counted_as_ != nullptr) {
        counted_as_->record(reply_status_, std::chrono::steady_clock::now() - header_done_);
        counted_as_ = nullptr;
    }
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
    watch_idle(kLingerTime);
    std::make_shared<Linger>(shared_from_this(), stream_)->run();
}

} // namespace platform::http
