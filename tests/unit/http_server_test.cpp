/*
 * Starts servers on loopback, sends them HTTP requests and checks the replies, many of which echo
 * what the handler saw. Most tests use the server that the fixture starts over a temporary static
 * directory; tests that need other options start one of their own. Well-formed requests go through
 * a client helper, while requests whose exact bytes matter go through raw_exchange. That helper
 * returns when the server closes the connection, so its requests ask for the close, provoke an
 * error reply or run into the idle timeout.
 */
#include "platform/http_server/server.h"

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::http;
using testsupport::http_get;
using testsupport::HttpRequest;
using testsupport::raw_exchange;
using testsupport::RunningServer;
using testsupport::status_line;

// One Z_FINISH call is enough because the 64 KiB buffer is far larger than the 200 bytes the gzip
// test unpacks. total_out then cuts the buffer to the real length, so a stream that fails at its
// header gives an empty string and the comparison fails.
std::string inflate_all(const std::string& data) {
    z_stream s{};
    // Raw deflate data without a zlib header is not accepted in this mode, so the "deflate" case
    // also checks that the server sends the zlib framing HTTP means by that name.
    inflateInit2(&s, 15 + 32); // gzip or zlib, detected
    std::string out(64 * 1024, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_FINISH);
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
}

// Matches the whole decoded path, so "/echo" does not take "/echo/". The limit defaults to 1 MiB;
// truncate chooses between refusing a longer body with 413 and handing the handler its first limit
// bytes.
Route exact(std::string path, Handler handler, std::size_t limit = 1 << 20, bool truncate = false) {
    Route r;
    // The path is captured by value because the route outlives this call's parameter.
    r.matches = [path](std::string_view p) { return p == path; };
    r.handler = std::move(handler);
    r.body_limit = limit;
    r.truncate_body = truncate;
    return r;
}

// Sets no content type, so the type the tests see in a reply is the one the server worked out.
Response text(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

// Long enough for the gzip test to expect compression; the 12-byte "catch-all:/x" is its
// counterpart that stays plain.
const std::string kLongText(200, 'x');
// curl labels a posted body as a URL-encoded form unless told otherwise.
const std::string kTextBody = "Content-Type: text/plain";

// The flag is optional, but when given it must outlive the server, as the "/slow" handler keeps
// the pointer and writes through it.
Router test_router(std::atomic<bool>* slow_started = nullptr) {
    Router router;
    router.add(exact("/echo", [](Request& q) {
        // "-" marks a missing form field or header, which keeps it apart from an empty one. The
        // body comes last, so an expected string ending in "|" means the handler saw no body.
        return text(q.method + "|" + q.target + "|" + q.path + "|" + q.raw_query + "|" +
                    q.client_address + "|" + std::string(q.form.first("q").value_or("-")) + "|" +
                    std::string(q.headers.get("x-test").value_or("-")) + "|" + q.body);
    }));
    // Ten bytes still fit; the eleventh makes the request a 413.
    router.add(exact(
        "/small", [](Request& q) { return text(q.body); }, 10));
    router.add(exact(
        "/cut", [](Request& q) { return text(q.body + (q.body_truncated ? "|cut" : "|whole")); }, 5,
        true));
    // The return type is spelled out because a lambda that just throws would deduce void and not
    // fit a handler that returns a Response.
    router.add(exact("/throw", [](Request&) -> Response { throw std::runtime_error("boom"); }));
    router.add(exact("/empty", [](Request&) { return Response::empty(200); }));
    router.add(exact("/long", [](Request&) {
        auto r = text(kLongText);
        // Written in lower case on purpose: HeaderNamesGoOutCanonical expects it on the wire as
        // Access-Control-Allow-Origin.
        r.headers.add("access-control-allow-origin", "*");
        return r;
    }));
    router.add(exact("/slow", [slow_started](Request&) {
        // Set before the sleep, so a test that sees the flag knows the handler is running and has
        // most of its 300 ms still to go.
        if (slow_started != nullptr) {
            *slow_started = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return text("slow done");
    }));
    // Echoing the path lets a test tell that neither a route nor a static file took the request.
    router.add_catch_all([](Request& q) { return text("catch-all:" + q.path); });
    return router;
}

ServerOptions test_options(const fs::path& static_dir = {}) {
    ServerOptions o;
    o.address = "127.0.0.1";
    // Port 0 has the system pick a free port, so several servers can run side by side; tests ask
    // the running server for the number.
    o.port = 0;
    o.static_dir = static_dir;
    o.io_threads = 2;
    o.handler_threads = 4;
    // Small limits keep the test requests short: a 3000-byte header breaks the first, and a
    // declared body of 1001 bytes breaks the second while one of 904 passes.
    o.header_limit = 2048;
    o.truncated_body_hard_limit = 1000;
    return o;
}

// Each test gets a fresh directory and server, so a test may stop its server or set the flag
// without touching the others.
class HttpServerTest : public ::testing::Test {
protected:
    HttpServerTest() {
        auto root = tmp_.path();
        fs::create_directories(root / "static" / "sub");
        fs::create_directories(root / "static" / "site");
        testsupport::write_file(root / "static" / "a.txt", "hello static file");
        testsupport::write_file(root / "static" / "site" / "index.html", "<html>index</html>");
        // Lies beside the static directory, not in it; this is the text that must not turn up in a
        // static reply.
        testsupport::write_file(root / "secret.txt", "TOP SECRET");
        fs::create_symlink(root / "secret.txt", root / "static" / "link-out");
        // A relative link target is resolved from the link's own directory, so this names the same
        // file as the absolute link above.
        fs::create_symlink("../secret.txt", root / "static" / "relative-link-out");
        // Here the escape is in the middle of the path: dir-link-out/secret.txt ends in an
        // ordinary file, and just the directory before it is a link.
        fs::create_directory_symlink(root, root / "static" / "dir-link-out");
        fs::create_symlink(root / "static" / "a.txt", root / "static" / "link-in");
        fs::create_symlink("a.txt", root / "static" / "relative-link-in");
        server_ = std::make_unique<RunningServer>(test_options(root / "static"),
                                                  test_router(&slow_started_));
    }
    std::string url(const std::string& target) const { return server_->url(target); }
    unsigned short port() const { return server_->port(); }

    // Members are destroyed in reverse order, so the server goes first, while the flag its handler
    // writes and the directory it serves still exist. Keep server_ last.
    testsupport::TempDir tmp_;
    std::atomic<bool> slow_started_{false};
    std::unique_ptr<RunningServer> server_;
};

TEST_F(HttpServerTest, GivesTheActionTheRequestAndSniffsTheReply) {
    auto r = testsupport::http({"POST",
                                url("/echo?q=1&q=2&r=%41"),
                                "payload",
                                {"X-Test: yes", "Content-Type: text/plain"},
                                10000});
    EXPECT_EQ(r.status, 200);
    // The target and raw query keep "%41" undecoded, and of the two q values the form's first one,
    // "1", is returned.
    EXPECT_EQ(r.body, "POST|/echo?q=1&q=2&r=%41|/echo|q=1&q=2&r=%41|127.0.0.1|1|yes|payload");
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
    EXPECT_TRUE(r.header("date").has_value());

    // Routing sees the decoded path; the target stays as sent.
    auto c = http_get(url("/a%20b/c"));
    EXPECT_EQ(c.body, "catch-all:/a b/c");

    auto empty = http_get(url("/empty"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("content-length"), "0");
    EXPECT_FALSE(empty.header("content-type").has_value());

    // HEAD gets the headers of the GET reply, including the length of 200, but no body.
    auto head = testsupport::http({"HEAD", url("/long"), {}, {}, 10000});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), std::to_string(kLongText.size()));
    EXPECT_EQ(head.header("access-control-allow-origin"), "*");
    EXPECT_TRUE(head.body.empty());
}

// Reads the raw bytes because the spelling of the name on the wire is what counts here.
TEST_F(HttpServerTest, HeaderNamesGoOutCanonical) {
    auto reply = raw_exchange(port(), "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("\r\nAccess-Control-Allow-Origin: *\r\n"), std::string::npos) << reply;
}

// No route names "/anything", so a 200 means the method passed the filter and reached the
// catch-all, and a 405 means it was stopped before.
TEST_F(HttpServerTest, MethodFilter) {
    struct Case {
        std::string method;
        long status;
    };
    const Case cases[] = {
        {"FOO", 405}, {"PURGE", 405}, {"PROPFIND", 200}, {"UNLOCK", 200}, {"DELETE", 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = testsupport::http({c.method, url("/anything"), {}, {}, 10000});
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(HttpServerTest, FormBodyIsUsedUpBeforeTheAction) {
    auto r = testsupport::http({"POST",
                                url("/echo?q=query"),
                                "q=body&x=1",
                                {"Content-Type: application/x-www-form-urlencoded"},
                                10000});
    // The form lists body fields ahead of query fields, so q is "body" although the URL says
    // "query". The empty last field shows that parsing used up the body, while the raw query is
    // unchanged.
    EXPECT_EQ(r.body, "POST|/echo?q=query|/echo|q=query|127.0.0.1|body|-|");
}

TEST_F(HttpServerTest, BodyLimits) {
    // Over a plain route's limit: refused.
    auto over = raw_exchange(port(), "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n"
                                     "01234567890");
    EXPECT_EQ(status_line(over), "HTTP/1.1 413 Payload Too Large");
    // A chunked body declares no total, so the limit has to be counted as data arrives: the first
    // 6 bytes fit into 10, the second chunk makes 12.
    auto chunked = raw_exchange(port(), "POST /small HTTP/1.1\r\nHost: x\r\n"
                                        "Transfer-Encoding: chunked\r\n\r\n"
                                        "6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n");
    EXPECT_EQ(status_line(chunked), "HTTP/1.1 413 Payload Too Large");
    auto fits = testsupport::http({"POST", url("/small"), "0123456789", {kTextBody}, 10000});
    EXPECT_EQ(fits.body, "0123456789");

    // A truncating route gets exactly its limit, the rest is read and dropped.
    auto cut = testsupport::http(
        {"POST", url("/cut"), std::string(900, 'a') + "tail", {kTextBody}, 10000});
    // The body is 904 bytes, over the route's limit of 5 but under the hard limit of 1000, so it
    // is cut rather than refused.
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, "aaaaa|cut");
    auto whole = testsupport::http({"POST", url("/cut"), "abc", {kTextBody}, 10000});
    EXPECT_EQ(whole.body, "abc|whole");
    // ... up to the hard limit.
    auto hard =
        raw_exchange(port(), "POST /cut HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n");
    // No body is sent at all: the declared length of 1001 is enough for the refusal.
    EXPECT_EQ(status_line(hard), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(HttpServerTest, BrokenRequestsAreRefusedAndClosed) {
    struct Case {
        std::string request;
        std::string status;
    };
    // In order: a header line without a colon, an unknown protocol version, an invalid percent
    // escape, and a header block over the 2048-byte limit.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(3000, 'b') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        // raw_exchange returns only once the server has closed the connection.
        EXPECT_EQ(status_line(raw_exchange(port(), c.request)), c.status);
    }
}

// Both requests are handed over in one string. The first relies on HTTP/1.1 keeping connections
// open by default; the second asks for the close that lets raw_exchange return.
TEST_F(HttpServerTest, KeepsTheConnectionForTheNextRequest) {
    auto reply =
        raw_exchange(port(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(reply.find("GET|/echo|"), std::string::npos);
    EXPECT_NE(reply.find("catch-all:/nothing"), std::string::npos);
}

TEST_F(HttpServerTest, ThrowingHandlerGetsAnEmpty500AndServingGoesOn) {
    auto r = http_get(url("/throw"));
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("content-length"), "0");
    EXPECT_EQ(http_get(url("/echo")).status, 200);
}

TEST_F(HttpServerTest, StaticFiles) {
    auto full = http_get(url("/static/a.txt"));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, "hello static file");
    EXPECT_EQ(full.header("content-type"), "text/plain; charset=utf-8");
    auto modified = full.header("last-modified");
    // An assertion that ends the test, since the value is dereferenced further down.
    ASSERT_TRUE(modified.has_value());

    // Range ends are inclusive: in the 17 bytes of "hello static file", 6-11 is "static" and -4 is
    // the last four, "file". A start of 100 lies past the end and gives 416.
    auto range = testsupport::http({"GET", url("/static/a.txt"), {}, {"Range: bytes=6-11"}, 10000});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "static");
    EXPECT_EQ(range.header("content-range"), "bytes 6-11/17");
    auto suffix = testsupport::http({"GET", url("/static/a.txt"), {}, {"Range: bytes=-4"}, 10000});
    EXPECT_EQ(suffix.body, "file");
    auto beyond =
        testsupport::http({"GET", url("/static/a.txt"), {}, {"Range: bytes=100-"}, 10000});
    EXPECT_EQ(beyond.status, 416);

    // Sends the server's own timestamp back; an equal time counts as not modified.
    auto cached = testsupport::http(
        {"GET", url("/static/a.txt"), {}, {"If-Modified-Since: " + *modified}, 10000});
    EXPECT_EQ(cached.status, 304);
    EXPECT_TRUE(cached.body.empty());
    auto stale = testsupport::http({"GET",
                                    url("/static/a.txt"),
                                    {},
                                    {"If-Modified-Since: Mon, 01 Jan 1990 00:00:00 GMT"},
                                    10000});
    EXPECT_EQ(stale.status, 200);

    auto head = testsupport::http({"HEAD", url("/static/a.txt"), {}, {}, 10000});
    EXPECT_EQ(head.header("content-length"), "17");
    EXPECT_TRUE(head.body.empty());

    // Links that stay inside the directory are followed, however they are written.
    EXPECT_EQ(http_get(url("/static/link-in")).body, "hello static file");
    EXPECT_EQ(http_get(url("/static/relative-link-in")).body, "hello static file");

    // There is no directory listing, and the trailing slash matters: "site/" serves its
    // index.html, while "site" is refused even though that index exists.
    EXPECT_EQ(http_get(url("/static/sub")).status, 403);
    EXPECT_EQ(http_get(url("/static/sub/")).status, 403);
    EXPECT_EQ(http_get(url("/static/site")).status, 403);
    auto index = http_get(url("/static/site/"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<html>index</html>");

    // A path naming nothing is no static request; other methods never are.
    EXPECT_EQ(http_get(url("/static/missing.png")).body, "catch-all:/static/missing.png");
    EXPECT_EQ(testsupport::http({"POST", url("/static/a.txt"), {}, {}, 10000}).body,
              "catch-all:/static/a.txt");
}

TEST_F(HttpServerTest, StaticFilesNeverLeaveTheirDirectory) {
    // Covers plain and percent-encoded dot segments, encoded slashes, links leading out, and an
    // encoded NUL, at which C file functions would end the name and open a.txt.
    const std::string targets[] = {
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/%2E%2E%2Fsecret.txt",
        "/static/sub/%2F..%2F..%2Fsecret.txt",
        "/static/link-out",
        "/static/relative-link-out",
        "/static/dir-link-out/secret.txt",
        "/static/a.txt%00.png",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        // Sent raw because an HTTP client may resolve ".." itself before sending, and the server
        // would then not see it.
        auto reply = raw_exchange(port(), "GET " + target +
                                              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(status_line(reply), "HTTP/1.1 403 Forbidden");
        EXPECT_EQ(reply.find("TOP SECRET"), std::string::npos);
    }
}

// The order matters: wait until the handler is running, stop the server, then join the client. The
// join also makes it sound to read reply, which the client thread writes.
TEST_F(HttpServerTest, StopLetsTheRunningRequestFinish) {
    testsupport::HttpReply reply;
    std::thread client([&] { reply = http_get(url("/slow")); });
    ASSERT_TRUE(
        testsupport::eventually([&] { return slow_started_.load(); }, std::chrono::seconds(10)));
    server_.reset(); // stop(1 s) and join
    client.join();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "slow done");
}

TEST_F(HttpServerTest, ClosesAnIdleClient) {
    auto options = test_options();
    options.idle_timeout = std::chrono::seconds(1);
    RunningServer server(options, test_router());
    // Nothing sent: the server closes the connection, so the read ends with no reply.
    EXPECT_EQ(raw_exchange(server.port(), ""), "");
    // Nothing more after a kept-alive reply: closed too (raw_exchange ends when the server
    // closes), although the watchdog, first set for the header, fires before the new deadline.
    auto kept = raw_exchange(server.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(status_line(kept), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, CompressesGetRepliesWhenSwitchedOn) {
    auto options = test_options();
    options.enable_gzip = true;
    RunningServer on(options, test_router());

    for (std::string coding : {"gzip", "deflate"}) {
        SCOPED_TRACE(coding);
        auto r =
            testsupport::http({"GET", on.url("/long"), {}, {"Accept-Encoding: " + coding}, 10000});
        EXPECT_EQ(r.header("content-encoding"), coding);
        // A compressed reply carries no content type, unlike the plain ones below, and its content
        // length counts the compressed bytes.
        EXPECT_FALSE(r.header("content-type").has_value());
        EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
        EXPECT_EQ(inflate_all(r.body), kLongText);
    }
    // Not for other methods, short bodies, or clients that do not ask.
    auto post = testsupport::http({"POST", on.url("/long"), {}, {"Accept-Encoding: gzip"}, 10000});
    auto shorty = testsupport::http({"GET", on.url("/x"), {}, {"Accept-Encoding: gzip"}, 10000});
    auto plain = testsupport::http({"GET", on.url("/long"), {}, {}, 10000});
    for (const auto* r : {&post, &shorty, &plain}) {
        EXPECT_FALSE(r->header("content-encoding").has_value());
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    }

    RunningServer off(test_options(), test_router());
    auto r = testsupport::http({"GET", off.url("/long"), {}, {"Accept-Encoding: gzip"}, 10000});
    EXPECT_FALSE(r.header("content-encoding").has_value());
    EXPECT_EQ(r.body, kLongText);
}

// A route's quick function is tried first for requests without a body. A response from it is the
// answer; nullopt or an exception passes the request to the normal handler. The counters are
// declared before the server because both lambdas hold references to them.
TEST(HttpServerQuickTest, QuickAnswerOnTheIoThreadOrTheHandlerAsUsual) {
    std::atomic<int> quick_calls{0};
    std::atomic<int> handler_calls{0};
    Router router;
    Route route = exact("/q", [&](Request& q) {
        ++handler_calls;
        std::string seen = "pool:";
        // Lists the fields in order, so a query parsed twice would show up as "m=miss;m=miss;".
        for (const auto& [name, value] : q.form.values()) {
            seen += name + "=" + value + ";";
        }
        return text(seen);
    });
    route.quick = [&](Request& q) -> std::optional<Response> {
        ++quick_calls;
        const auto mode = q.form.first("m").value_or("");
        if (mode == "throw") {
            // Unlike an exception in the handler, which gives a 500, this one still ends in a 200
            // from the pool.
            throw std::runtime_error("quick failed");
        }
        if (mode == "hit") {
            return text("quick:hit");
        }
        return std::nullopt;
    };
    router.add(std::move(route));
    RunningServer server(test_options(), std::move(router));

    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* reply;
        int quick_calls;
    } const cases[] = {
        {"GET", "/q?m=hit", "", "quick:hit", 1},
        {"HEAD", "/q?m=hit", "", "", 1},
        // The form the quick try parsed is not handed on twice.
        {"GET", "/q?m=miss", "", "pool:m=miss;", 1},
        {"GET", "/q?m=throw", "", "pool:m=throw;", 1},
        // A request with a body always goes to the pool.
        {"POST", "/q?m=hit", "m=body", "pool:m=body;m=hit;", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        quick_calls = 0;
        // The handler count is compared by difference, while the quick count restarts at zero for
        // each case.
        const int handled_before = handler_calls;
        auto reply = testsupport::http({c.method,
                                        server.url(c.target),
                                        c.body,
                                        {"Content-Type: application/x-www-form-urlencoded"},
                                        10000});
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(quick_calls, c.quick_calls);
        // The HEAD case expects an empty body, which does not start with "pool", so it also
        // requires that the handler was not called.
        EXPECT_EQ(handler_calls - handled_before, std::string(c.reply).starts_with("pool") ? 1 : 0);
    }
}

// The first server stays alive to hold the port. The second is a plain Server, whose listen()
// hands the failure back as a value the test can inspect.
TEST_F(HttpServerTest, ListenFailureIsReturned) {
    RunningServer first(test_options(), test_router());
    auto options = test_options();
    options.port = first.port();
    Server second(options, test_router());
    auto status = second.listen();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find("bind"), std::string::npos);
}

} // namespace
