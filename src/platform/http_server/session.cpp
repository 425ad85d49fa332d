// A connection's life: start, the idle watchdog, the refusals it answers and the lingering
// close. Reading a request is in session_read.cpp, choosing and running its handler in
// session_admit.cpp, writing the reply in session_write.cpp.

#include "platform/http_server/session.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include <boost/asio/dispatch.hpp>

#include "platform/core/sizes.h"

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

// After a reply that ends the connection (a refusal above all: 400, 413, 431), the sending side
// is shut and what the client still sends is read and dropped until it closes, for at most this
// long and this much. Closing with unread bytes would make the kernel answer with a reset,
// which throws away the reply before the client has read it (a lingering close).
constexpr std::size_t kLingerBytes = 64 * platform::kMiB;
constexpr std::chrono::seconds kLingerTime{2};

// The read buffer holds a header, a chunk header line with its extensions, or the trailer
// section; a line that does not fit is refused. Beast cannot store a field of 64 KiB or more.
std::size_t read_buffer_limit(std::size_t header_limit) {
    return std::min<std::size_t>(std::max<std::size_t>(header_limit, 1024) + 16 * platform::kKiB,
                                 60000);
}

struct Linger : std::enable_shared_from_this<Linger> {
    explicit Linger(std::shared_ptr<Session> s, Session::Socket& st)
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
    Session::Socket& stream;
    std::array<char, 64 * platform::kKiB> buf{};
    std::size_t drained = 0;
};

} // namespace

Session::Session(Socket&& socket, ServerContext& context)
    : stream_(std::move(socket)), buffer_(read_buffer_limit(context.options().header_limit)),
      context_(context), idle_timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto endpoint = stream_.remote_endpoint(ec);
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
    stream_.close(ec);
}

void Session::shutdown() {
    beast::error_code ec;
    stream_.shutdown(net::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        return;
    }
    watch_idle(kLingerTime);
    std::make_shared<Linger>(shared_from_this(), stream_)->run();
}

bool Session::method_allowed(std::string_view method) {
    return std::find(kAllowedMethods.begin(), kAllowedMethods.end(), method) !=
           kAllowedMethods.end();
}

Response Session::refusal(int status) {
    auto response = Response::empty(status);
    if (status == 503) {
        response.headers.set("Retry-After", "1");
    } else if (status == 405) {
        response.headers.set("Allow", allowed_methods());
    }
    return response;
}

} // namespace platform::http
