#pragma once

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "platform/core/error.h"
#include "platform/http_server/server_context.h"
#include "platform/http_server/session.h"

namespace platform::http {

// Accepts connections and starts a Session for each. Accept failures are logged as "[HTTP] ..."
// lines and accepting goes on after a short pause.
class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Accepts on the first context and hands connections to all of them in turn.
    Listener(std::vector<boost::asio::io_context*> contexts, ServerContext& context);

    // Binds the configured address and port: the port is ours from here on, but no connection
    // is taken until listen().
    Status bind();
    Status listen();
    unsigned short port() const { return port_; }
    void start();
    // Stops accepting; safe from any thread.
    void close();

private:
    void accept();
    void on_accept(boost::beast::error_code ec, Session::Socket socket);

    std::vector<boost::asio::io_context*> contexts_;
    std::size_t next_context_ = 0;
    ServerContext& context_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    unsigned short port_ = 0;
};

} // namespace platform::http
