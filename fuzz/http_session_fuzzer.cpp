// The HTTP server's connection code fed raw bytes: the real Session, with Beast's parser under
// our limits, on one end of a socket pair; this side writes the input, closes its sending half
// and reads whatever comes back until the session ends. Routes stand in for the service's (an
// echo with a body limit, one that cuts bodies, one with a quick answer, a catch-all) and a
// static directory holds a small and a large file, so every way through the session is open.
// Checks: every reply is HTTP/1.x; the session always ends; afterwards no request is counted as
// in flight and the whole body budget is free again.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fuzz_check.h"
#include "platform/http_server/server_context.h"
#include "platform/http_server/session.h"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using platform::http::Request;
using platform::http::Response;

platform::http::ServerContext* context = nullptr;
fs::path fixture_root;

// Replies are read but only their start is kept: a large static file is not worth copying.
constexpr std::size_t kKeptOutput = 64 * 1024;

Response echo(Request& request) {
    Response response;
    std::string text = request.method + " " + request.target + "\n";
    for (const auto& [name, value] : request.form.values()) {
        text += name + "=" + value + "\n";
    }
    text += request.body;
    response.body = std::move(text);
    response.headers.set("Content-Type", "text/plain");
    return response;
}

platform::http::Router make_router() {
    platform::http::Router router;
    platform::http::Route echo_route;
    echo_route.matches = [](std::string_view path) { return path == "/echo"; };
    echo_route.handler = echo;
    echo_route.body_limit = 4096;
    echo_route.pool = "work";
    router.add(std::move(echo_route));

    platform::http::Route cut;
    cut.matches = [](std::string_view path) { return path.starts_with("/cut"); };
    cut.handler = echo;
    cut.body_limit = 16;
    cut.truncate_body = true;
    router.add(std::move(cut));

    platform::http::Route quick;
    quick.matches = [](std::string_view path) { return path.starts_with("/img/"); };
    quick.handler = [](Request& request) {
        if (request.path.ends_with("/throw")) {
            throw std::runtime_error("action failed");
        }
        return Response::empty(404);
    };
    quick.quick = [](Request& request) -> std::optional<Response> {
        if (!request.form.first("hit")) {
            return std::nullopt;
        }
        Response response;
        response.body = "\x89PNG\r\n\x1a\n";
        return response;
    };
    router.add(std::move(quick));

    // No Content-Type: the reply is sniffed, and compressed when the client asks for it.
    router.add_catch_all([](Request& request) {
        Response response;
        response.body = "<html><body>" + std::string(200, 'x') + request.path + "</body></html>";
        return response;
    });
    return router;
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Writes what is left of the input without blocking, then closes the sending half; reads what
// has come back. True when anything moved.
struct Peer {
    int fd = -1;
    std::string_view input;
    std::string output;
    std::size_t output_total = 0;
    bool closed_sending = false;
    bool eof = false;

    bool pump() {
        bool moved = false;
        while (!input.empty()) {
            const ssize_t n = ::send(fd, input.data(), input.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            input.remove_prefix(static_cast<std::size_t>(n));
            moved = true;
        }
        if (input.empty() && !closed_sending) {
            ::shutdown(fd, SHUT_WR);
            closed_sending = true;
            moved = true;
        }
        char buf[16 * 1024];
        while (!eof) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n == 0) {
                eof = true;
                break;
            }
            if (n < 0) {
                break;
            }
            const auto got = static_cast<std::size_t>(n);
            output_total += got;
            output.append(buf, std::min(got, kKeptOutput - std::min(kKeptOutput, output.size())));
            moved = true;
        }
        return moved;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/gb-fuzz-http-XXXXXX";
    fixture_root = ::mkdtemp(pattern);
    const fs::path dir = fixture_root / "static";
    fs::create_directories(dir / "sub");
    write_file(dir / "small.txt", "hello\n");
    write_file(dir / "sub" / "index.html", "<p>index</p>");
    write_file(dir / "large.bin", std::string(300 * 1024, 'L')); // sent as a file slice
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(fixture_root, ec);
    });

    platform::http::ServerOptions options;
    options.static_dir = dir;
    options.handler_threads = 2;
    options.handler_max_waiting = 2;
    options.pools = {{.name = "work", .threads = 1, .max_waiting = 2}};
    options.body_memory_limit = 64 * 1024;
    options.header_limit = 4096;
    options.truncated_body_hard_limit = 128 * 1024;
    options.idle_timeout = std::chrono::seconds(1);
    options.enable_gzip = true;
    context = new platform::http::ServerContext(std::move(options), make_router());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    Peer peer;
    peer.fd = fds[1];
    peer.input = fuzz::as_text(data, size);

    net::io_context io;
    std::weak_ptr<platform::http::Session> alive;
    {
        platform::http::Session::Socket socket(io.get_executor());
        socket.assign(net::ip::tcp::v4(), fds[0]);
        auto session = std::make_shared<platform::http::Session>(std::move(socket), *context);
        alive = session;
        session->start();
    }

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!alive.expired()) {
        const bool moved = peer.pump();
        io.restart();
        std::size_t ran = 0;
        try {
            ran = io.poll();
        } catch (...) {
            // As the server's I/O loop: a failure ends that handler, not the process.
        }
        if (alive.expired()) {
            break;
        }
        if (!moved && ran == 0) {
            // Waiting on a handler thread, the file reader or a timer.
            io.restart();
            try {
                io.run_one_for(std::chrono::microseconds(200));
            } catch (...) {
            }
        }
        FUZZ_CHECK(std::chrono::steady_clock::now() < give_up);
    }
    peer.pump();
    ::close(fds[1]);

    const std::string_view output = peer.output;
    FUZZ_CHECK(output.empty() || output.starts_with("HTTP/1.1 ") ||
               output.starts_with("HTTP/1.0 "));
    FUZZ_CHECK(context->wait_idle(std::chrono::milliseconds(0)) == 0);
    FUZZ_CHECK(context->reserve_body(context->options().body_memory_limit));
    context->release_body(context->options().body_memory_limit);
    return 0;
}
