/*
 * Opens the listening socket, accepts connections and gives each to a new Session on one of the
 * I/O contexts. The calls go bind(), listen(), start(); after that accept() and on_accept() keep
 * each other going until the acceptor is closed or the server is stopping. Once started, the
 * acceptor, the retry timer and the turn counter are used on the strand, which start() and close()
 * reach by posting. Each posted or pending handler holds a shared_ptr to the listener, so the
 * listener must itself be owned by one.
 */
#include "platform/http_server/listener.h"

#include <fcntl.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/log/logger.h"

namespace platform::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// An empty list throws here, in at(0), so the other methods can index contexts_ and divide by its
// size. The members are built in the order of their declaration: the strand needs contexts_, and
// the acceptor and the timer need the strand.
Listener::Listener(std::vector<net::io_context*> contexts, ServerContext& context)
    : contexts_(std::move(contexts)), context_(context),
      strand_(net::make_strand(*contexts_.at(0))), acceptor_(strand_), retry_timer_(strand_) {}

Status Listener::bind() {
    const auto& options = context_.options();
    const auto where = fmt::format("{}:{}", options.address, options.port);
    boost::system::error_code ec;
    tcp::endpoint endpoint;
    if (options.address.empty()) {
        endpoint = tcp::endpoint(tcp::v6(), options.port);
    } else {
        tcp::resolver resolver(*contexts_.front());
        auto results = resolver.resolve(options.address, std::to_string(options.port),
                                        tcp::resolver::passive, ec);
        if (ec || results.empty()) {
            return fail(fmt::format("listen tcp {}: lookup {}: {}", where, options.address,
                                    ec ? ec.message() : "no address"));
        }
        // A name may resolve to several addresses; the first is the one that is bound.
        endpoint = results.begin()->endpoint();
    }

    acceptor_.open(endpoint.protocol(), ec);
    if (ec && options.address.empty()) {
        // No IPv6 on this host: all IPv4 interfaces instead.
        endpoint = tcp::endpoint(tcp::v4(), options.port);
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) {
        return fail(fmt::format("listen tcp {}: socket: {}", where, ec.message()));
    }
    ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
    // With v6_only off, the one IPv6 socket takes IPv4 clients as well. It has to be set before
    // the bind.
    if (endpoint.protocol() == tcp::v6() && options.address.empty()) {
        acceptor_.set_option(net::ip::v6_only(false), ec);
    }
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) {
        return fail(fmt::format("listen tcp {}: bind: {}", where, ec.message()));
    }
    // Read back from the socket, because with a configured port of 0 the system picks one.
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
}

Status Listener::listen() {
    boost::system::error_code ec;
    acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        const auto& options = context_.options();
        return fail(fmt::format("listen tcp {}:{}: listen: {}", options.address, options.port,
                                ec.message()));
    }
    return {};
}

void Listener::start() {
    net::post(strand_, [self = shared_from_this()] { self->accept(); });
}

void Listener::close() {
    net::post(strand_, [self = shared_from_this()] {
        // Closing the acceptor completes a waiting accept with operation_aborted, and cancelling
        // the timer ends a pause after a failure; neither handler then accepts again.
        boost::system::error_code ec;
        self->retry_timer_.cancel();
        self->acceptor_.close(ec);
    });
}

void Listener::accept() {
    // A retry whose timer had already expired when close() ran still arrives here.
    if (!acceptor_.is_open()) {
        return;
    }
    // Connections go to the I/O threads in turn; each thread runs only its own, so no strand.
    auto& target = *contexts_[next_context_];
    // With three contexts the turns go 0, 1, 2, 0.
    next_context_ = (next_context_ + 1) % contexts_.size();
    auto peer = std::make_unique<Session::Socket>(target.get_executor());
    // The handler takes over `peer` in the same call that needs the socket. The socket is on the
    // heap, so this reference stays good while the pointer moves.
    Session::Socket& socket = *peer;
    acceptor_.async_accept(socket, [self = shared_from_this(),
                                    peer = std::move(peer)](boost::beast::error_code ec) mutable {
        self->on_accept(ec, std::move(*peer));
    });
}

void Listener::on_accept(boost::beast::error_code ec, Session::Socket socket) {
    if (ec == net::error::operation_aborted || !acceptor_.is_open()) {
        return;
    }
    if (ec) {
        // An I/O thread never waits for the log.
        platform::log::logger().write_untagged_nowait(
            fmt::format("[HTTP] accept error: {}", ec.message()));
        // Out of descriptors and the like: pause rather than spin.
        retry_timer_.expires_after(std::chrono::milliseconds(50));
        retry_timer_.async_wait([self = shared_from_this()](boost::beast::error_code wait_ec) {
            if (!wait_ec) {
                self->accept();
            }
        });
        return;
    }
    // Returning without accept() ends the loop, and the socket closes as it goes out of scope.
    if (context_.stopping()) {
        return;
    }
    // Child processes must not inherit connections.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // A reply's header and body may go out in separate writes: without this, a small body
    // waits for the client's delayed acknowledgement.
    boost::system::error_code nodelay_ec;
    socket.set_option(net::ip::tcp::no_delay(true), nodelay_ec);
    std::make_shared<Session>(std::move(socket), context_)->start();
    accept();
}

} // namespace platform::http
