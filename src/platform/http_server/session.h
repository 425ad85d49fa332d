#pragma once

#include <array>
#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http_server/reply.h"
#include "platform/http_server/server_context.h"
#include "platform/http_server/static_files.h"

namespace platform::http {

// One client connection. Runs on one I/O thread: reads a header, picks the static file or the
// route (and with it the body limit), reads the body in chunks, hands the request to the
// handler pool and writes the reply that comes back; then the next request (keep-alive).
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(boost::asio::ip::tcp::socket&& socket, ServerContext& context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Closes the socket; only when no I/O thread runs.
    void close_now();

private:
    void read_header();
    void on_header(boost::beast::error_code ec);
    void on_continue_sent(boost::beast::error_code ec);
    void read_body();
    void on_body(boost::beast::error_code ec);
    void hand_to_pool();
    void reply_now(int status, bool close);
    void write(std::shared_ptr<WireResponse> reply, bool close, bool fresh_deadline = true);
    void on_write(bool close, boost::beast::error_code ec);
    void finish_request();
    void shutdown();
    ReplyContext reply_context(bool compress) const;

    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    ServerContext& context_;
    std::string client_address_;

    // The request being read.
    std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
    std::array<char, 16 * 1024> chunk_{};
    Request request_;
    const Route* route_ = nullptr;
    StaticTarget static_;
    std::size_t body_limit_ = 0;
    bool truncate_ = false;
    bool in_flight_ = false;

    boost::beast::http::response<boost::beast::http::empty_body> continue_;
    std::shared_ptr<WireResponse> reply_;
};

} // namespace platform::http
