#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "platform/core/sizes.h"
#include "platform/http_server/reply.h"
#include "platform/http_server/request_metrics.h"
#include "platform/http_server/server_context.h"
#include "platform/http_server/static_files.h"

namespace platform::http {

// One client connection. Runs on one I/O thread: reads a header, checks its framing, picks the
// static file or the route (and with it the body limit and the handler pool), reads the body in
// chunks, hands the request to the route's pool and writes the reply that comes back in windows;
// then the next request (keep-alive). Every wait on the client is bounded by the idle timeout,
// which restarts with each step that makes progress. One watchdog timer per connection enforces
// it: a step only moves the deadline (a clock read), and the timer, when it fires early, sleeps
// again until the deadline, so a busy keep-alive connection re-arms no kernel timer per request.
class Session : public std::enable_shared_from_this<Session> {
public:
    // A connection lives on one I/O thread's io_context: its socket and timer name that
    // context's executor type, so no handler goes through a type-erased executor.
    using Executor = boost::asio::io_context::executor_type;
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
    using Timer = boost::asio::basic_waitable_timer<
        std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;

    Session(Socket&& socket, ServerContext& context);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void start();
    // Closes the socket; only when no I/O thread runs.
    void close_now();

private:
    using BodyParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;
    using OutMessage = boost::beast::http::response<boost::beast::http::buffer_body>;
    using OutSerializer = boost::beast::http::response_serializer<boost::beast::http::buffer_body>;

    void read_header();
    // The steps of a header that came in: a read that failed is answered or ends the
    // connection; then the request is taken from the header (its framing, method and path
    // checked), its handler chosen (a static file or a route, whose pool may be full) and its
    // body's limit set. A step that refuses the request has answered it: false.
    void on_header(boost::beast::error_code ec);
    void on_header_error(boost::beast::error_code ec);
    bool take_request();
    bool choose_handler();
    bool bound_body();
    // The status that refuses a header on its framing (0: the framing is sound).
    int framing_status() const;
    void on_continue_sent(boost::beast::error_code ec);
    void read_body();
    void on_body(boost::beast::error_code ec);
    void hand_to_pool();
    // The route's quick answer, on this thread; the form values it parsed are dropped after.
    std::optional<Response> try_quick();
    void reply_now(Response response, bool close);
    // Answers a refusal (a bare status) and counts it when it is one of the server's limits.
    void refuse(int status, bool close);
    void write(std::shared_ptr<WireReply> reply, bool close);
    void write_window();
    void send_window(const char* data, std::size_t size, bool last);
    void on_window_written(boost::beast::error_code ec);
    void on_write_done(boost::beast::error_code ec);
    void finish_request();
    // Counts the reply just written (or given up on) under the request's kind.
    void count_reply();
    void shutdown();
    ReplyContext reply_context(bool compress) const;
    // While an action runs, notes in `client_gone_` a client that closes or resets its
    // connection; stop_watching() ends the watch before the reply is written.
    void watch_client();
    void stop_watching();
    void release_reply();
    // Gives the client `limit` from now for the step that starts; the connection is closed when a
    // deadline passes without the next step starting. pause_idle_watch(): no bound (an action is
    // running on the client's behalf).
    void watch_idle(std::chrono::steady_clock::duration limit);
    void pause_idle_watch() { idle_paused_ = true; }
    void on_idle_timer(boost::beast::error_code ec, std::uint64_t generation);
    // A bare status as the server answers it (Retry-After on 503, Allow on 405).
    static Response refusal(int status);
    static bool method_allowed(std::string_view method);

    Socket stream_;
    boost::beast::flat_buffer buffer_;
    ServerContext& context_;
    std::string client_address_;
    // Counted among its address's connections (ServerOptions::max_connections_per_client).
    bool admitted_ = false;
    std::shared_ptr<std::atomic<bool>> client_gone_;

    // The idle watchdog (see watch_idle).
    Timer idle_timer_;
    std::chrono::steady_clock::time_point idle_deadline_;
    bool idle_paused_ = false;
    bool idle_timer_waiting_ = false;
    std::uint64_t idle_generation_ = 0;

    // The request being read.
    std::optional<BodyParser> parser_;
    std::array<char, 16 * platform::kKiB> chunk_{};
    Request request_;
    BodyReservation body_reservation_;
    const Route* route_ = nullptr;
    StaticTarget static_;
    std::size_t body_limit_ = 0;
    bool truncate_ = false;
    bool in_flight_ = false;
    // What the request is counted as once its reply is written; null when not counted.
    const RequestMetrics* counted_as_ = nullptr;
    std::chrono::steady_clock::time_point header_done_;
    int reply_status_ = 0;

    boost::beast::http::response<boost::beast::http::empty_body> continue_;

    // The reply being written.
    std::shared_ptr<WireReply> reply_;
    std::optional<OutMessage> out_;
    std::optional<OutSerializer> serializer_;
    std::uint64_t sent_ = 0;
    std::size_t window_size_ = 0;
    std::vector<char> window_;
    // The status line and header fields of a reply written in one go, kept for the next one.
    std::string head_;
    bool close_after_ = false;
    // Bytes of the reply body held against the server's reply budget.
    std::size_t reply_reserved_ = 0;
};

} // namespace platform::http
