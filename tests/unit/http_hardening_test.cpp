// What a hostile or unlucky client can do to the server: each case is a request that once ended
// the process, took its memory, smuggled a request, or held a connection or the stop for ever.

#include "platform/http_server/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::http;
using testsupport::raw_exchange;
using testsupport::RunningServer;
using testsupport::status_line;

// A gate that handlers wait at until the test opens it.
class Gate {
public:
    // Counts the caller before it blocks, so that wait_for_waiters can tell that a handler has
    // really arrived. One condition variable serves both the handlers and the test, which is why
    // it wakes all sleepers and each checks its own predicate.
    void wait() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    // Opening is final: nothing sets open_ back, so a handler that arrives later passes straight
    // through.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // Gives false after ten seconds instead of hanging the test when the expected handlers never
    // arrive.
    bool wait_for_waiters(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Counts arrivals, not those still blocked: it does not fall when the gate opens. Guarded by
    // mutex_, like open_.
    int waiting_ = 0;
    bool open_ = false;
};

// Builds a route that matches one exact path. The matcher keeps its own copy of the path, because
// it is called long after this function has returned.
Route route(std::string path, Handler handler, std::string pool = {}) {
    Route r;
    r.matches = [path](std::string_view p) { return p == path; };
    r.handler = std::move(handler);
    r.pool = std::move(pool);
    return r;
}

Response text(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

ServerOptions options_for(const fs::path& static_dir = {}) {
    ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 makes the kernel pick a free port, so tests can run side by side; they learn the real
    // one from the server's port().
    o.port = 0;
    o.static_dir = static_dir;
    o.io_threads = 2;
    o.handler_threads = 4;
    // The pool test relies on this pool taking one request and refusing a second while the first
    // still runs.
    o.pools = {{"tiny", 1, 0}};
    return o;
}

// The gate may be null, but /block and /hang dereference it, so only a test that passes one may
// request those paths. The handlers keep the bare pointer, so the gate has to outlive the server.
Router router(Gate* gate = nullptr) {
    Router r;
    r.add(route("/ok", [](Request&) { return text("ok"); }));
    r.add(route("/echo", [](Request& q) { return text(q.body); }));
    // An int is not a std::exception, so a handler wrapper that caught only that type would let it
    // escape.
    r.add(route("/throw-int", [](Request&) -> Response { throw 42; }));
    // Puts a name and a value chosen by the client into a reply header, which lets a test try to
    // inject line breaks through the query.
    r.add(route("/split", [](Request& q) {
        auto reply = text("x");
        reply.headers.set(std::string(q.form.first("name").value_or("X-Test")),
                          std::string(q.form.first("value").value_or("ok")));
        return reply;
    }));
    r.add(route("/gzip", [](Request&) { return text(std::string(500, 'z')); }));
    r.add(route(
        "/block",
        [gate](Request&) {
            gate->wait();
            return text("released");
        },
        "tiny"));
    r.add(route("/hang", [gate](Request&) {
        gate->wait();
        return text("late");
    }));
    return r;
}

// The head must already end its last field with CRLF; the CRLF added here is the blank line that
// closes the header section.
std::string request(std::string head, std::string body = {}) {
    return head + "\r\n" + body;
}

// Counts the marker anywhere in the bytes, bodies included, so a hidden request that was echoed
// back would raise the count just as a second reply would.
int count_replies(const std::string& raw) {
    int n = 0;
    for (std::size_t at = raw.find("HTTP/1."); at != std::string::npos;
         at = raw.find("HTTP/1.", at + 1)) {
        ++n;
    }
    return n;
}

// Sends every byte, then reads the reply, as a plain client does: a connection reset while it
// still sends (the server closed with bytes unread) loses the reply, as it does for curl.
std::string send_then_read(unsigned short port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Bounds each blocking send and receive to ten seconds, so a server that stops reading or
    // answering fails the test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        // One send may take only part of a large request, so the loop goes on from the first
        // unsent byte.
        while (sent < bytes.size()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise
            // SIGPIPE and end the whole test process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                ::close(fd);
                // Returns this message in place of a reply, so the failed comparison points at the
                // sending side.
                return "send failed after " + std::to_string(sent) + " bytes";
            }
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        ssize_t n = 0;
        // Reads until the server closes or the timeout strikes, so a request that leaves the
        // connection open would cost the full ten seconds. That is why the cases that get a normal
        // or a 500 answer ask for Connection: close.
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

// All cases share one server, and a plain request follows each, so damage done by one case shows
// at once under that case's name.
TEST(HttpHardening, HostileRequestsGetAnAnswerAndTheServerStaysUp) {
    RunningServer server(options_for(), router());
    struct Case {
        std::string name;
        std::string bytes;
        std::string status;
    };
    // Ends after a field's CRLF, without the blank line, because request() adds it and one case
    // first appends another field.
    const std::string chunked = "GET /ok HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
    // Each line is at most 51 bytes, so no single trailer is large; together they come to 253,890
    // bytes, and it is the sum that must be refused.
    std::string many_trailers;
    for (int i = 0; i < 5000; ++i) {
        many_trailers += "X-T" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
    }
    // Sizes written as shifts are in binary megabytes: 20 << 20 is 20971520, the very number the
    // Content-Length of the 413 case declares. In the chunk extension cases the chunk itself holds
    // one byte, so only the extension is large.
    const Case cases[] = {
        {"trailer value too large for a field",
         request(chunked, "0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"trailer name too large for a field",
         request(chunked, "0\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"chunk extension of a megabyte",
         request(chunked, "1;" + std::string(1 << 20, 'e') + "\r\nx\r\n0\r\n\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"trailer section of 200 KB", request(chunked, "0\r\n" + many_trailers + "\r\n"),
         "HTTP/1.1 400 Bad Request"},
        // Refused early while the client still sends: the refusal must reach it, not a reset.
        {"chunk extension of 10 MB",
         request(chunked, "1;" + std::string(10 << 20, 'e') + "\r\nx\r\n0\r\n\r\n"),
         "HTTP/1.1 400 Bad Request"},
        {"body of 20 MB over the route's limit",
         "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 20971520\r\n\r\n" +
             std::string(20 << 20, 'b'),
         "HTTP/1.1 413 Payload Too Large"},
        {"header over the limit, then 10 MB more",
         "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10 << 20, 'h') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"handler throwing a non-exception",
         "GET /throw-int HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 500 Internal Server Error"},
        {"small trailer is fine",
         request(chunked + "Connection: close\r\n", "2\r\nab\r\n0\r\nX-T: v\r\n\r\n"),
         "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(status_line(send_then_read(server.port(), c.bytes)), c.status);
        EXPECT_EQ(testsupport::http_get(server.url("/ok")).body, "ok");
    }
}

TEST(HttpHardening, FramingThatCouldSmuggleARequestIsRefusedAndClosed) {
    RunningServer server(options_for(), router());
    // Each body hides a second request; a sound server answers once and closes.
    const std::string hidden = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string name;
        std::string head;
        std::string body;
        std::string status;
    };
    // The text "0\r\n\r\n" is an empty chunked body and also exactly five bytes, so it satisfies
    // Content-Length: 5 as well. Whichever framing a server chose, the hidden request would start
    // right after it.
    const Case cases[] = {
        {"last coding not chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n",
         hidden, "HTTP/1.1 400 Bad Request"},
        {"chunked then Content-Length",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n",
         "0\r\n\r\n" + hidden, "HTTP/1.1 400 Bad Request"},
        {"Content-Length then chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n" + hidden, "HTTP/1.1 400 Bad Request"},
        {"two Transfer-Encoding fields",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: identity\r\n",
         "0\r\n\r\n" + hidden, "HTTP/1.1 400 Bad Request"},
        {"Transfer-Encoding in HTTP/1.0", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n" + hidden, "HTTP/1.0 400 Bad Request"},
        {"HTTP/1.1 without Host", "GET /ok HTTP/1.1\r\n", hidden, "HTTP/1.1 400 Bad Request"},
        {"two Host fields", "GET /ok HTTP/1.1\r\nHost: a\r\nHost: b\r\n", hidden,
         "HTTP/1.1 400 Bad Request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = raw_exchange(server.port(), request(c.head, c.body));
        EXPECT_EQ(status_line(reply), c.status);
        // The right status alone is not enough: a server that refused the first request and then
        // read on would answer the hidden one too.
        EXPECT_EQ(count_replies(reply), 1) << reply;
    }
    // Codings before a final chunked are fine, and HTTP/1.0 needs no Host.
    auto coded = raw_exchange(server.port(),
                              request("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                      "Transfer-Encoding: identity, chunked\r\n",
                                      "3\r\nabc\r\n0\r\n\r\n"));
    EXPECT_EQ(status_line(coded), "HTTP/1.1 200 OK");
    // No Connection: close is needed here, since an HTTP/1.0 connection ends after its reply
    // unless the client asks to keep it.
    EXPECT_EQ(status_line(raw_exchange(server.port(), "GET /ok HTTP/1.0\r\n\r\n")),
              "HTTP/1.0 200 OK");
}

TEST(HttpHardening, ReplyHeadersNeverSplitAndCarryVaryAndAllow) {
    auto options = options_for();
    options.enable_gzip = true;
    RunningServer server(options, router());
    struct Case {
        std::string query;
        std::string status;
    };
    // The escapes %0D%0A decode to CR LF, which inside a value would end the header and begin a
    // Set-Cookie line of the client's making. A bare LF, a NUL and a space in a name are refused
    // as well, while a space in a value is legal.
    const Case cases[] = {
        {"value=a%0D%0ASet-Cookie:%20evil=1", "HTTP/1.1 500 Internal Server Error"},
        {"value=a%0ASet-Cookie:%20evil=1", "HTTP/1.1 500 Internal Server Error"},
        {"value=a%00b", "HTTP/1.1 500 Internal Server Error"},
        {"name=Set-Cookie:%20evil%3D1%0D%0AX", "HTTP/1.1 500 Internal Server Error"},
        {"name=X%20Y", "HTTP/1.1 500 Internal Server Error"},
        {"value=fine%20text", "HTTP/1.1 200 OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply =
            raw_exchange(server.port(), "GET /split?" + c.query +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(reply), c.status);
        // Searches the whole reply, so the error page may not repeat the rejected text either.
        EXPECT_EQ(reply.find("evil"), std::string::npos) << reply;
    }

    auto gz = testsupport::http({"GET", server.url("/gzip"), {}, {"Accept-Encoding: gzip"}, 10000});
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    // Vary tells caches that the body depends on Accept-Encoding; without it a cache could hand
    // the gzip form to a client that cannot read it.
    EXPECT_EQ(gz.header("vary"), "Accept-Encoding");

    auto refused =
        raw_exchange(server.port(), "BREW /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_line(refused), "HTTP/1.1 405 Method Not Allowed");
    // A 405 has to list the methods that are allowed. The search ends after DELETE, so further
    // methods may follow in the list.
    EXPECT_NE(refused.find("\r\nAllow: GET, POST, PUT, DELETE"), std::string::npos) << refused;
}

TEST(HttpHardening, FullPoolAnswers503AtOnceAndOtherPoolsServeOn) {
    // Declared before the server so that it is destroyed after it, as the handlers hold a pointer
    // to it.
    Gate gate;
    RunningServer server(options_for(), router(&gate));
    testsupport::HttpReply first;
    // Needs its own thread because the call does not return until the gate opens. It writes
    // `first`, which the test reads only after the join.
    std::thread holder([&] { first = testsupport::http_get(server.url("/block")); });
    // Makes sure the one place in the pool is taken before the second request goes out; otherwise
    // the two could arrive in either order.
    ASSERT_TRUE(gate.wait_for_waiters(1));

    auto refused = testsupport::http_get(server.url("/block"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "1");
    // The general pool is not the tiny one.
    EXPECT_EQ(testsupport::http_get(server.url("/ok")).body, "ok");

    gate.open();
    holder.join();
    EXPECT_EQ(first.body, "released");
    // The gate stays open, so this handler returns at once, which also shows that the pool took
    // its place back.
    EXPECT_EQ(testsupport::http_get(server.url("/block")).body, "released");
}

TEST(HttpHardening, BodiesBeyondTheMemoryBudgetGet503) {
    auto options = options_for();
    // The 5000-byte body cannot fit. The 900-byte one fits only if no more than 100 bytes are
    // still charged when it arrives.
    options.body_memory_limit = 1000;
    RunningServer server(options, router());
    auto big = testsupport::http(
        {"POST", server.url("/echo"), std::string(5000, 'b'), {"Content-Type: text/plain"}, 10000});
    EXPECT_EQ(big.status, 503);
    // The budget came back: a body that fits still gets in.
    auto small = testsupport::http(
        {"POST", server.url("/echo"), std::string(900, 's'), {"Content-Type: text/plain"}, 10000});
    EXPECT_EQ(small.body, std::string(900, 's'));
}

// A connection to the server on 127.0.0.1 whose receive buffer is small, so that what the
// server writes waits on the server's side.
int slow_connection(unsigned short port, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, because the receive window offered to the server is settled from the
    // time of the handshake.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // These are EXPECT checks because the ASSERT forms return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // The caller owns the descriptor and has to close it.
    return fd;
}

// Reads from `fd` until `bytes` have come or the connection ends.
std::string read_some(int fd, std::size_t bytes) {
    std::string out;
    char buffer[65536];
    while (out.size() < bytes) {
        // Never asks for more than is still wanted, so later bytes stay in the socket for the next
        // call. A count of npos therefore means reading to the end of the connection.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, bytes - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Replies wait in memory for their readers only up to the reply budget: beyond it, 503 at once;
// and once a slow reader has read its reply, its share comes back.
TEST(HttpHardening, RepliesHeldForSlowReadersStayWithinTheirBudget) {
    auto options = options_for();
    // One 8 MB reply fits in the 12 MB budget, but two would need 16 MB, so the second must be
    // refused while the first is still held.
    constexpr std::size_t kBig = 8 << 20;
    options.reply_memory_limit = 12 << 20;
    auto routes = router();
    routes.add(route("/big", [](Request&) { return text(std::string(kBig, 'b')); }));
    RunningServer server(options, std::move(routes));

    const int slow =
        slow_connection(server.port(), "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Seeing the status line proves that the reply is under way and counted; the small receive
    // buffer keeps most of it on the server's side.
    const std::string head = read_some(slow, 64);
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    auto refused = testsupport::http({"GET", server.url("/big"), {}, {}, 10000});
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "1");
    EXPECT_EQ(testsupport::http_get(server.url("/ok")).body, "ok") << "small replies still fit";

    // The first 64 bytes were already taken from the socket, so they are joined on again before
    // the body is measured as what follows the blank line and its four bytes.
    const std::string whole = head + read_some(slow, std::string::npos);
    EXPECT_EQ(whole.size() - whole.find("\r\n\r\n") - 4, kBig) << "read to the end";
    // Retried, because the server may release the share a moment after the client has read the
    // last byte.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return testsupport::http({"GET", server.url("/big"), {}, {}, 10000}).status == 200;
        },
        std::chrono::seconds(10)));
    ::close(slow);
}

// One client address may hold only so many connections: a further one is closed unanswered,
// and a connection that ends makes room.
TEST(HttpHardening, ConnectionsPerClientAddressAreCapped) {
    auto options = options_for();
    options.max_connections_per_client = 2;
    RunningServer server(options, router());
    // Without Connection: close, an HTTP/1.1 connection stays open after its reply and so keeps
    // its place under the cap.
    const std::string keep_alive = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    const int first = slow_connection(server.port(), keep_alive);
    const int second = slow_connection(server.port(), keep_alive);
    // Twenty bytes cover the status line, which is 17 with its CRLF. Reading from both connections
    // first proves that both were accepted before the third one tries.
    EXPECT_EQ(status_line(read_some(first, 20)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(read_some(second, 20)), "HTTP/1.1 200 OK");
    EXPECT_EQ(raw_exchange(server.port(), keep_alive), "") << "a third is closed unanswered";
    ::close(first);
    // The server learns of the closed connection in its own time, so the check retries; each try
    // asks for close so that it does not keep the freed place.
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return status_line(raw_exchange(server.port(),
                                            "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: "
                                            "close\r\n\r\n")) == "HTTP/1.1 200 OK";
        },
        std::chrono::seconds(10)));
    ::close(second);
}

// An action sees that its client has gone, so that long work for it can stop.
TEST(HttpHardening, AnActionSeesItsClientGo) {
    // Both are set on a server thread and polled by the test, hence atomic. saw_gone is -1 until
    // the handler has finished waiting, then 1 if it saw the client go and 0 if it gave up.
    std::atomic<int> started{0};
    std::atomic<int> saw_gone{-1};
    auto routes = router();
    routes.add(route("/watch", [&](Request& q) {
        ++started;
        saw_gone = testsupport::eventually([&] { return q.cancelled(); }, std::chrono::seconds(10))
                       ? 1
                       : 0;
        return text("late");
    }));
    routes.add(route("/stay", [](Request& q) { return text(q.cancelled() ? "gone" : "here"); }));
    RunningServer server(options_for(), std::move(routes));

    // The descriptor is closed only once the handler has started; closed earlier, the request
    // might never reach it.
    const int fd = slow_connection(server.port(), "GET /watch HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(
        testsupport::eventually([&] { return started.load() == 1; }, std::chrono::seconds(10)));
    ::close(fd);
    // Waits longer than the handler's own ten seconds, so a handler that gives up is reported as 0
    // by the next check and not as a timeout here.
    ASSERT_TRUE(
        testsupport::eventually([&] { return saw_gone.load() != -1; }, std::chrono::seconds(20)));
    EXPECT_EQ(saw_gone.load(), 1);
    // The counterpart: a client that is still connected must not be reported as gone.
    EXPECT_EQ(testsupport::http_get(server.url("/stay")).body, "here");
}

// Bytes this process has read through read-like calls, page cache included.
long long read_chars() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    // Each line of the file is a name with a colon and then a number, so the pairs can be read
    // with plain extraction. If the file cannot be read or lacks the field, the result is -1.
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    return -1;
}

TEST(HttpHardening, LargeFilesStreamFromTheDescriptor) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "static");
    // A 64 MB file, sparse except for a marker in the middle.
    {
        // Seeking past the end leaves holes that read as zeros. The last byte lands at offset 64
        // MB - 1, which makes the size exactly 67108864, and the block's end closes the file
        // before the server opens it.
        std::ofstream out(dir.path() / "static" / "big.bin", std::ios::binary);
        out.seekp(32 * 1024 * 1024);
        out << "MARKER";
        out.seekp(64 * 1024 * 1024 - 1);
        out << 'E';
    }
    RunningServer server(options_for(dir.path() / "static"), router());

    // The server runs in this process, so its file reads count here. The allowance of 64 KB covers
    // small incidental reads but not a 64 MB file.
    const auto before = read_chars();
    auto head = testsupport::http({"HEAD", server.url("/static/big.bin"), {}, {}, 10000});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(64 * 1024 * 1024));
    EXPECT_LT(read_chars() - before, 64 * 1024) << "HEAD read the file";

    // The offset 33554432 is 32 * 1024 * 1024, where the marker starts. Both ends of a range are
    // included, so 33554432 to 33554437 is six bytes.
    auto range = testsupport::http(
        {"GET", server.url("/static/big.bin"), {}, {"Range: bytes=33554432-33554437"}, 10000});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "MARKER");

    auto whole = testsupport::http({"GET", server.url("/static/big.bin"), {}, {}, 60000});
    ASSERT_EQ(whole.body.size(), 64u * 1024 * 1024);
    // The size alone would not show misplaced data; the marker in the middle and the final byte
    // do.
    EXPECT_EQ(whole.body.substr(32 * 1024 * 1024, 6), "MARKER");
    EXPECT_EQ(whole.body.back(), 'E');
}

TEST(HttpHardening, ASlowReaderGetsAllOfAReplyThatOutlastsTheIdleLimit) {
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "static");
    const std::size_t size = 4 * 1024 * 1024;
    testsupport::write_file(dir.path() / "static" / "four.bin", std::string(size, 'f'));
    auto options = options_for(dir.path() / "static");
    options.idle_timeout = std::chrono::seconds(1);
    RunningServer server(options, router());

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer makes the reader's slow pace reach the server, instead of letting the
    // kernel take in much of the file ahead of it.
    int small = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string get = "GET /static/four.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    // About 3 s at an even pace: three times the idle limit, always making progress. The pace
    // follows the clock rather than a count of sleeps, so a slow machine (or a sanitizer build)
    // that oversleeps catches up instead of falling behind a window's deadline.
    const std::chrono::duration<double> pace_per_byte = std::chrono::seconds(3) / double(size);
    std::string got;
    char buf[64 * 1024];
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
        // The target time grows with the bytes received: after 2 MB, half the file, the loop
        // sleeps until 1.5 s from the start. If that moment has passed, it does not sleep at all.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        pace_per_byte * double(got.size())));
    }
    ::close(fd);
    // Confirms that the transfer outlasted the idle limit; a faster one would prove nothing about
    // it.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const auto body_at = got.find("\r\n\r\n");
    ASSERT_NE(body_at, std::string::npos);
    EXPECT_EQ(got.size() - body_at - 4, size);
}

TEST(HttpHardening, StopEndsAfterTheGraceWhileAHandlerHangs) {
    Gate gate;
    // Held by pointer so that the test can choose when the server is destroyed, after the hung
    // handler has been let go.
    auto server = std::make_unique<Server>(options_for(), router(&gate));
    ASSERT_TRUE(server->listen());
    // run() occupies its thread until the server is stopped, so the test drives stop() from
    // outside.
    std::thread runner([&] { server->run(); });
    std::thread client([&] {
        testsupport::http(
            {"GET", "http://127.0.0.1:" + std::to_string(server->port()) + "/hang", {}, {}, 20000});
    });
    ASSERT_TRUE(gate.wait_for_waiters(1));

    const auto start = std::chrono::steady_clock::now();
    // The expected 1 corresponds to the single handler held at the gate, which cannot finish
    // within the 300 ms grace.
    EXPECT_EQ(server->stop(std::chrono::milliseconds(300)), 1u);
    // The thread still uses the server until run() returns, so it must be joined before the reset
    // below.
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // The process would end here; the test lets the handler go so the server can be torn down,
    // and the client sees its connection close with the server instead of waiting out its limit.
    gate.open();
    server.reset();
    client.join();
}

} // namespace
