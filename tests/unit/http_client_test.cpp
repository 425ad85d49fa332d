/*
 * Drives the HTTP client against local peers that script each reply: redirects, stalls, chunked or
 * oversized bodies, gzip and a forward proxy. get() follows redirects under the limits in its
 * options, while perform() sends one request as given, and both draw on the client's pool of
 * connections. Most checks pair what the caller got, a reply or an error with its message, with
 * what the peer saw in requests() and accepted(), because a refusal has to happen before anything
 * is sent. The pure helpers for buffer growth, log URLs and proxy choice are tested by table,
 * without a network.
 */
#include "platform/http_client/http_client.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <stdlib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client/proxy_env.h"
#include "platform/http_client/reply_reader.h"
#include "platform/http_server/compression.h"
#include "support/http_peer.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
namespace hc = platform::http_client;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// Sets the whole header list, so callers append Location and other headers after this call.
PeerReply text_reply(int status, std::string body, std::string type = "text/plain") {
    PeerReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers = {{"Content-Type", std::move(type)}};
    return reply;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A fresh client per test, so connection counts start from nothing.
class HttpClientTest : public ::testing::Test {
protected:
    hc::Client client_;
};

TEST_F(HttpClientTest, EveryStatusIsAReplyWithItsBodyAndType) {
    HttpPeer peer([](const PeerRequest& r) {
        return r.target == "/a.png" ? text_reply(200, "PNGDATA", "image/png")
                                    : text_reply(404, "not found");
    });
    struct Case {
        std::string path;
        long status;
        std::string body;
        std::string type;
    } const cases[] = {
        {"/a.png", 200, "PNGDATA", "image/png"},
        {"/gone.jpg", 404, "not found", "text/plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = client_.get(peer.url(c.path));
        // ASSERT rather than EXPECT, since the lines below dereference the reply.
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(reply->content_type, c.type);
        EXPECT_EQ(reply->final_url, peer.url(c.path));
    }
    // Nothing asked for that the caller did not ask for.
    const auto seen = peer.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen[0].header("accept-encoding"));
}

// "/hop/N?sig=..." answers with a relative redirect to hop N-1, and hop 0 with the content.
PeerReply hop(const PeerRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/heavy") {
        // 200 KiB, far above the 100-byte body limit of the request that meets it, so the
        // redirect's own body must not be counted against that limit.
        PeerReply reply = text_reply(302, std::string(200 * 1024, 'h'));
        reply.headers.emplace_back("Location", "/hop/0");
        return reply;
    }
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    if (path.rfind("/hop/", 0) != 0) {
        return text_reply(404, "");
    }
    const int n = std::stoi(path.substr(5));
    if (n == 0) {
        return text_reply(200, "arrived", "image/jpeg");
    }
    PeerReply reply = text_reply(302, "moved");
    // The query mixes an escaped slash with a bare plus, so decoding or re-encoding it on the way
    // would change the target the peer records.
    reply.headers.emplace_back("Location", "/hop/" + std::to_string(n - 1) + "?sig=a%2Fb+c");
    return reply;
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
    HttpPeer peer(hop);
    // Hops 10 down to 0 make eleven requests and ten redirects, which is exactly what is allowed.
    auto reply = client_.get(peer.url("/hop/10?sig=first"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "arrived");
    EXPECT_EQ(reply->content_type, "image/jpeg");
    // The final URL comes without its query, although the request for hop 0 carried one.
    EXPECT_EQ(reply->final_url, peer.url("/hop/0"));
    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 11u);
    // The redirect's query reaches the server as written.
    EXPECT_EQ(seen.back().target, "/hop/0?sig=a%2Fb+c");
    // Redirect bodies are skipped, not a reason for a new connection.
    EXPECT_EQ(peer.accepted(), 1);

    auto refused = client_.get(peer.url("/hop/11?sig=first"));
    ASSERT_FALSE(refused);
    // The error names the URL whose redirect was refused, not the first one. Hops 11 down to 1
    // were requested, another eleven, which brings the peer's total to 22.
    EXPECT_EQ(refused.error().message,
              "Get \"" + peer.url("/hop/1") + "\": stopped after 10 redirects");
    EXPECT_EQ(peer.requests().size(), 22u);

    // A redirect with a large body is still followed; only its connection is given up.
    hc::GetOptions small;
    small.limits.max_body_bytes = 100;
    auto heavy = client_.get(peer.url("/heavy"), small);
    ASSERT_TRUE(heavy) << heavy.error().message;
    EXPECT_EQ(heavy->body, "arrived");
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsRefusedUnsent) {
    struct Case {
        std::string location;
        std::string scheme;
    } const cases[] = {{"ftp://127.0.0.1/x.jpg", "ftp"}, {"file:///etc/passwd", "file"}};
    // A new peer for each case, because its handler holds a reference to that case's Location.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        HttpPeer peer([&c](const PeerRequest&) {
            PeerReply reply = text_reply(301, "");
            reply.headers.emplace_back("Location", c.location);
            return reply;
        });
        auto reply = client_.get(peer.url("/start"));
        ASSERT_FALSE(reply);
        EXPECT_TRUE(
            contains(reply.error().message, "unsupported protocol scheme \"" + c.scheme + "\""))
            << reply.error().message;
    }
    // Nor is such a URL fetched when asked for directly.
    auto direct = client_.get("file:///etc/passwd");
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message,
              "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\"");
}

TEST_F(HttpClientTest, SameOriginOnlyRefusesAHopElsewhereUnasked) {
    // The other place stands for an admin port: it must never be asked anything.
    HttpPeer elsewhere([](const PeerRequest&) { return text_reply(200, "metrics"); });
    HttpPeer peer([&elsewhere](const PeerRequest& r) {
        std::string location;
        if (r.target == "/away") {
            location = elsewhere.url("/metrics");
        } else if (r.target == "/host-name") {
            // The same address under another name is another origin.
            location = "http://localhost:" + std::to_string(elsewhere.port()) + "/x";
        } else if (r.target == "/tls") {
            location = "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/x";
        } else if (r.target == "/near") {
            location = "/there?sig=1";
        } else if (r.target == "/twice") {
            // The first hop stays on the origin and the second one leaves it, so checking just the
            // first redirect would let this case through.
            location = "/away";
        } else {
            return text_reply(200, "here " + r.target);
        }
        PeerReply reply = text_reply(302, "");
        reply.headers.emplace_back("Location", location);
        return reply;
    });
    hc::GetOptions options;
    options.same_origin_only = true;
    // An origin is scheme, host and port together: the cases below leave it by another port, by
    // another host name and by another scheme.
    const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
    struct Case {
        std::string path;
        std::string body;      // the reply's body when it is followed
        std::string last_path; // the hop that gave the refused Location
    } const cases[] = {
        {"/near", "here /there?sig=1", ""},
        {"/away", "", "/away"},
        {"/host-name", "", "/host-name"},
        {"/tls", "", "/tls"},
        {"/twice", "", "/away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = client_.get(peer.url(c.path), options);
        // An empty last_path marks the case that has to be followed to its end; the others have to
        // fail.
        if (c.last_path.empty()) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->body, c.body);
            continue;
        }
        ASSERT_FALSE(reply);
        // The message blames the hop that sent the Location, so /twice is reported under /away.
        EXPECT_TRUE(contains(reply.error().message,
                             "Get \"" + peer.url(c.last_path) + "\": redirect to \""))
            << reply.error().message;
        EXPECT_TRUE(contains(reply.error().message, "refused: it leaves " + origin))
            << reply.error().message;
        // The same request would be refused again, so the error must not invite a retry.
        EXPECT_FALSE(hc::is_transient(reply.error()));
    }
    // Counts connections and not requests, so it also rules out a TLS handshake that was begun and
    // then failed.
    EXPECT_EQ(elsewhere.accepted(), 0);

    // Without the option the same redirect is followed.
    auto followed = client_.get(peer.url("/away"));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->body, "metrics");
}

TEST_F(HttpClientTest, HeadersOnlyEndsAtTheFinalHeaderWithTheWholeUrl) {
    HttpPeer peer([](const PeerRequest& r) {
        if (r.target == "/start") {
            PeerReply reply = text_reply(302, "");
            reply.headers.emplace_back("Location", "/video.mp4?X-Amz-Signature=abc");
            return reply;
        }
        // A body that never comes: only a transfer that stops at the header returns.
        PeerReply reply;
        // The announced million bytes are never sent, so a client that waited for the body would
        // hang until its stall limit.
        reply.status = r.target.starts_with("/video.mp4") ? 200 : 404;
        reply.headers = {{"Content-Length", "1000000"}};
        reply.stall = true;
        return reply;
    });
    hc::GetOptions options;
    options.headers_only = true;
    options.limits.max_body_bytes = 10; // the body is never read, so never too large
    struct Case {
        std::string path;
        long status;
        std::string url;
    } const cases[] = {
        {"/start", 200, peer.url("/video.mp4?X-Amz-Signature=abc")},
        {"/gone", 404, peer.url("/gone")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = client_.get(peer.url(c.path), options);
        ASSERT_TRUE(reply) << reply.error().message;
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(reply->body, "");
        // url keeps the query, signature included, so that it can be used for another request;
        // final_url is the form meant for messages, without it.
        EXPECT_EQ(reply->url, c.url);
        EXPECT_EQ(reply->final_url, hc::url_for_log(c.url));
    }
}

TEST_F(HttpClientTest, BodyLimitHoldsByLengthAndByBytes) {
    const std::string kilobyte(1000, 'k');
    HttpPeer peer([&](const PeerRequest& r) {
        PeerReply reply;
        if (r.target == "/announced-huge") {
            // Claims a gigabyte and sends nothing: only the announced length can end this fast.
            reply.headers = {{"Content-Length", "1000000000"}};
            reply.stall = true;
        } else if (r.target == "/chunked-5000") {
            // A chunked reply announces no total length, so the limit has to be applied while
            // counting the bytes that come in.
            reply.body = std::string(5000, 'c');
            reply.chunked = true;
            reply.chunk_size = 700;
        } else if (r.target == "/chunked-1000") {
            reply.body = kilobyte;
            reply.chunked = true;
            reply.chunk_size = 300;
        } else {
            reply.body = kilobyte;
        }
        return reply;
    });
    struct Case {
        std::string path;
        bool ok;
    } const cases[] = {
        {"/announced-huge", false},
        {"/chunked-5000", false},
        {"/exactly-1000", true},
        {"/chunked-1000", true},
    };
    hc::GetOptions options;
    // The limit is inclusive: exactly 1000 bytes pass, both with an announced length and in
    // chunks.
    options.limits.max_body_bytes = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto start = std::chrono::steady_clock::now();
        auto reply = client_.get(peer.url(c.path), options);
        // For /announced-huge the peer sends nothing after its head, so a quick end shows that the
        // announced length was refused by itself.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_EQ(reply.has_value(), c.ok) << (reply ? reply->body : reply.error().message);
        if (c.ok) {
            EXPECT_EQ(reply->body, kilobyte);
        } else {
            EXPECT_EQ(reply.error().message,
                      "Get \"" + peer.url(c.path) + "\": reply body larger than 1000 bytes");
            EXPECT_FALSE(hc::is_transient(reply.error()));
        }
    }
}

TEST(HttpClientBody, GrowsAsBytesComeAndNeverPastItsBounds) {
    constexpr std::size_t kKiB = 1024;
    constexpr std::size_t kMiB = 1024 * kKiB;
    using Claimed = std::optional<unsigned long long>;
    // The new capacity is at least twice the old one and at least 16 KiB, cut to the claimed
    // length and to the cap, yet not below what is needed. So 64 MiB would double to 128 but stops
    // at a claim of 100, while 150 needed bytes against a claim of 100 give 150. A cap of 100
    // bytes cuts even the first block.
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t needed;
        Claimed claimed;
        std::size_t max_body;
        std::size_t grown;
    } const cases[] = {
        // A gigantic claim with the first bytes in: the first block, not the claim.
        {"claim reserves nothing", 0, 100, Claimed(200 * kMiB), 256 * kMiB, 16 * kKiB},
        {"doubles", 16 * kKiB, 16 * kKiB + 1, Claimed(), 256 * kMiB, 32 * kKiB},
        {"a large piece at once", 16 * kKiB, 100 * kKiB, Claimed(), 256 * kMiB, 100 * kKiB},
        {"doubling stops at the cap", 200 * kMiB, 200 * kMiB + 1, Claimed(), 256 * kMiB,
         256 * kMiB},
        {"doubling stops at the claim", 64 * kMiB, 64 * kMiB + 1, Claimed(100 * kMiB), 256 * kMiB,
         100 * kMiB},
        {"a small cap", 0, 10, Claimed(), 100, 100},
        {"more than claimed still fits", 100, 150, Claimed(100), 1000, 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hc::next_body_capacity(c.capacity, c.needed, c.claimed, c.max_body), c.grown);
    }

    // An endless body in 16 KiB pieces under a 256 MiB cap: the buffer ends at the cap exactly.
    std::size_t capacity = 0;
    std::size_t size = 0;
    // 256 MiB is 16 KiB doubled fourteen times, so the buffer grows by doubling alone and lands on
    // the cap. Capacity is asked for when the size has outgrown it, as a reader of pieces would
    // do.
    while (size + 16 * kKiB <= 256 * kMiB) {
        size += 16 * kKiB;
        if (size > capacity) {
            capacity = hc::next_body_capacity(capacity, size, std::nullopt, 256 * kMiB);
        }
        ASSERT_LE(capacity, 256 * kMiB);
    }
    EXPECT_EQ(capacity, 256 * kMiB);
}

TEST_F(HttpClientTest, GzipIsDecodedOnlyWhenAsked) {
    std::string picture;
    // Repetitive text, so that it packs to a small part of its size; the limit test below depends
    // on a wide gap between packed and unpacked length.
    for (int i = 0; i < 2000; ++i) {
        picture += "row " + std::to_string(i % 7) + ";";
    }
    const auto packed = platform::http::compress_body(picture, "gzip");
    ASSERT_TRUE(packed);
    ASSERT_LT(packed->size(), picture.size() / 4);
    HttpPeer peer([&](const PeerRequest&) {
        PeerReply reply = text_reply(200, *packed, "image/jpeg");
        // The peer packs its reply whether or not gzip was asked for. With decoding off the caller
        // must get those packed bytes unchanged.
        reply.headers.emplace_back("Content-Encoding", "gzip");
        return reply;
    });
    struct Case {
        const char* name;
        bool decode;
        std::size_t max_body;
        std::optional<std::string> body; // nothing: the limit fails it
        std::optional<std::string> accept_encoding;
    } const cases[] = {
        {"stored", false, hc::kDefaultMaxDownloadBytes, *packed, std::nullopt},
        {"decoded", true, hc::kDefaultMaxDownloadBytes, picture, "gzip"},
        // The limit counts decoded bytes: a small packed body cannot unpack beyond it.
        {"decoded past the limit", true, packed->size() + 100, std::nullopt, "gzip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hc::GetOptions options;
        options.decode_gzip = c.decode;
        options.limits.max_body_bytes = c.max_body;
        auto reply = client_.get(peer.url("/p.jpg"), options);
        // Checked before the outcome, because the request went out whether or not the reply was
        // accepted.
        EXPECT_EQ(peer.requests().back().header("accept-encoding"), c.accept_encoding);
        if (c.body) {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->body, *c.body);
            EXPECT_EQ(reply->content_type, "image/jpeg");
        } else {
            ASSERT_FALSE(reply);
            EXPECT_TRUE(contains(reply.error().message, "reply body larger than"));
        }
    }
}

TEST_F(HttpClientTest, StalledTransferIsAbandoned) {
    HttpPeer peer([](const PeerRequest&) {
        PeerReply reply;
        // Promises 100 bytes and then goes silent with the connection open, so neither an end of
        // data nor a closed socket ends the transfer.
        reply.headers = {{"Content-Length", "100"}};
        reply.stall = true;
        return reply;
    });
    hc::GetOptions options;
    options.limits.stall_time = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto reply = client_.get(peer.url("/slow.jpg"), options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    // The lower bound shows that the client really waited out the stall time and did not fail at
    // once for another reason.
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(contains(reply.error().message, "Get \"" + peer.url("/slow.jpg") + "\": "))
        << reply.error().message;
    // A stall may pass, so the error counts as worth another try, unlike a refused redirect or an
    // oversized body.
    EXPECT_TRUE(hc::is_transient(reply.error()));
}

TEST_F(HttpClientTest, TimeLimitCoversTheWholeChainOfRedirects) {
    // Every hop takes 300 ms before it redirects to the next one; the last one answers.
    HttpPeer peer([](const PeerRequest& r) {
        std::this_thread::sleep_for(300ms);
        // Five characters are skipped, the length of "/hop/".
        const int hop = std::stoi(r.target.substr(5));
        PeerReply reply = text_reply(hop < 3 ? 302 : 200, "hop " + std::to_string(hop));
        if (hop < 3) {
            reply.headers.emplace_back("Location", "/hop/" + std::to_string(hop + 1));
        }
        return reply;
    });
    // Three hops take about 900 ms together. A limit of 700 ms is longer than any single hop, so
    // it fires just when it covers the whole chain, and 0 ms stands for no limit.
    struct Case {
        std::chrono::milliseconds limit;
        bool answered;
    } const cases[] = {{0ms, true}, {5000ms, true}, {700ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit.count());
        hc::GetOptions options;
        options.time_limit = c.limit;
        const auto start = std::chrono::steady_clock::now();
        auto reply = client_.get(peer.url("/hop/1"), options);
        EXPECT_EQ(reply.has_value(), c.answered);
        if (reply) {
            EXPECT_EQ(reply->body, "hop 3");
        } else {
            // The 250 ms allow for the delay until the client notices that its time is up.
            EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 250ms);
            EXPECT_EQ(reply.error().code, CURLE_OPERATION_TIMEDOUT) << reply.error().message;
            EXPECT_TRUE(reply.error().is(platform::ErrorKind::no_reply));
        }
    }
}

TEST_F(HttpClientTest, FetchesPerOriginAreCappedAndCancellable) {
    // "/slow" sends its head and then nothing: only a cancel ends it.
    HttpPeer peer([](const PeerRequest& r) {
        if (r.target != "/slow") {
            return text_reply(200, "fast");
        }
        PeerReply reply;
        reply.headers = {{"Content-Length", "100"}};
        reply.stall = true;
        return reply;
    });
    HttpPeer other([](const PeerRequest&) { return text_reply(200, "other"); });
    std::atomic<bool> gone{false};
    hc::GetOptions capped;
    capped.max_per_origin = 2;
    // Reads the flag through a reference each time it is called, so setting gone reaches transfers
    // that are already running, and resetting it makes the same options usable again.
    capped.cancelled = [&gone] { return gone.load(); };

    // Each thread writes its own slot, and the slots are read after the threads are joined, so
    // they need no lock.
    std::array<std::optional<platform::Result<hc::Reply>>, 2> slow;
    std::vector<std::thread> threads;
    for (auto& result : slow) {
        threads.emplace_back([&] { result = client_.get(peer.url("/slow"), capped); });
    }
    // The third request has to wait until both slow ones have reached the peer; before that a
    // place might still be free and it would be let through.
    ASSERT_TRUE(testsupport::eventually([&] { return peer.requests().size() == 2; }, 20s));

    // A third to the same origin is refused unsent; other origins and uncapped requests go.
    auto third = client_.get(peer.url("/fast"), capped);
    ASSERT_FALSE(third);
    // Being over the cap is an error of its own kind: busy, but not transient.
    EXPECT_TRUE(hc::is_busy(third.error())) << third.error().message;
    EXPECT_FALSE(hc::is_transient(third.error()));
    EXPECT_TRUE(contains(third.error().message, "2 requests to http://127.0.0.1:"))
        << third.error().message;
    EXPECT_EQ(peer.requests().size(), 2u);
    auto elsewhere = client_.get(other.url("/x"), capped);
    ASSERT_TRUE(elsewhere) << elsewhere.error().message;
    // Options without a cap are not held back, even while both capped places to this origin are
    // taken.
    auto uncapped = client_.get(peer.url("/fast"));
    ASSERT_TRUE(uncapped) << uncapped.error().message;

    // The callers go: the stalled transfers end, and their places come free.
    gone = true;
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& result : slow) {
        // Two layers: the outer optional shows that the thread stored a result, the inner one
        // whether the request succeeded.
        ASSERT_TRUE(result.has_value());
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().code, CURLE_ABORTED_BY_CALLBACK) << result->error().message;
        EXPECT_TRUE(contains(result->error().message, "cancelled")) << result->error().message;
        EXPECT_FALSE(hc::is_busy(result->error()));
    }
    // Reset first, or the next request would count as cancelled. Its success shows that the ended
    // transfers gave their places back.
    gone = false;
    auto again = client_.get(peer.url("/fast"), capped);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->body, "fast");

    // A caller gone before the start sends nothing.
    gone = true;
    const std::size_t before = peer.requests().size();
    EXPECT_FALSE(client_.get(peer.url("/fast"), capped));
    EXPECT_EQ(peer.requests().size(), before);
}

TEST_F(HttpClientTest, NoResponseErrorQuotesTheUrlWithoutItsQuery) {
    // A free port with no listener, so the connection fails and there is no reply from which the
    // message could be made.
    const std::string base = "http://127.0.0.1:" + std::to_string(testsupport::free_port());
    auto reply = client_.get(base + "/photos/a.jpg?X-Amz-Signature=cafe1234secret#part");
    ASSERT_FALSE(reply);
    const std::string& message = reply.error().message;
    // The prefix test covers the closing quote and the colon, so nothing of the query can stand
    // between the path and the reason.
    EXPECT_EQ(message.rfind("Get \"" + base + "/photos/a.jpg\": ", 0), 0u) << message;
    EXPECT_FALSE(contains(message, "secret")) << message;
    EXPECT_FALSE(contains(message, "?")) << message;
    EXPECT_TRUE(contains(message, "onnect")) << message; // curl's own reason follows
    EXPECT_TRUE(hc::is_transient(reply.error()));

    // Text that can't be parsed as a URL is still quoted whole in the error.
    auto unparsable = client_.get("no scheme here");
    ASSERT_FALSE(unparsable);
    EXPECT_EQ(unparsable.error().message.rfind("Get \"no scheme here\": ", 0), 0u);
}

TEST(HttpClientUrlForLog, DropsQueryFragmentAndPassword) {
    struct Case {
        // A password becomes a fixed run of x while a user name alone stays. An @ after the first
        // slash belongs to the path and must not be taken for user information.
        const char* url;
        const char* logged;
    } const cases[] = {
        {"http://h/a.jpg?X-Amz-Signature=abc", "http://h/a.jpg"},
        {"https://h:9000/b/k%20x.png#frag", "https://h:9000/b/k%20x.png"},
        {"http://user:pw@h/x?q", "http://user:xxxxx@h/x"},
        {"http://user@h/x", "http://user@h/x"},
        {"http://h/a@b:c", "http://h/a@b:c"},
        {"http://h?only=query", "http://h"},
        {"no url at all", "no url at all"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(hc::url_for_log(c.url), c.logged);
    }
}

TEST_F(HttpClientTest, ConcurrentRequestsReuseConnections) {
    HttpPeer peer([](const PeerRequest& r) { return text_reply(200, r.target); });
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
    // One counter per thread, so the counts need no lock; they are read after the join.
    std::array<int, kThreads> good{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                auto reply = client_.get(peer.url(path));
                // && binds tighter than the conditional, so a failed reply adds 0 and its body is
                // not looked at.
                good[static_cast<std::size_t>(t)] += reply && reply->body == path ? 1 : 0;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int n : good) {
        EXPECT_EQ(n, kRounds);
    }
    EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(kThreads * kRounds));
    // A thread has one request open at a time, so eight threads need at most eight connections for
    // all forty requests.
    EXPECT_LE(peer.accepted(), kThreads);
    EXPECT_GE(client_.idle_connections(), 1u);
    EXPECT_LE(client_.idle_connections(), static_cast<std::size_t>(kThreads));

    // perform() and get() draw on the same connections.
    const int before = peer.accepted();
    hc::Request request;
    request.url = peer.url("/again");
    auto reply = client_.perform(request);
    ASSERT_TRUE(reply) << reply.error().message;
    // An unchanged count means that perform() took an idle connection left behind by get().
    EXPECT_EQ(peer.accepted(), before);

    // The pool keeps no more idle connections than it is allowed.
    hc::Client small(hc::Client::Options{2});
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        // The outcome doesn't matter here; the requests are made for the connections they leave
        // behind.
        threads.emplace_back([&] { (void)small.get(peer.url("/small")); });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_LE(small.idle_connections(), 2u);
}

TEST_F(HttpClientTest, PerformSendsTheRequestAsGivenAndFollowsNothing) {
    HttpPeer peer([](const PeerRequest& r) {
        if (r.method == "DELETE") {
            // A 307 would have a following client repeat the DELETE at the new place, so the
            // request count below shows that perform() did not.
            PeerReply reply = text_reply(307, "");
            reply.headers.emplace_back("Location", "/elsewhere");
            return reply;
        }
        if (r.target == "/big") {
            // One byte over the default limit, the smallest body that has to be refused.
            return text_reply(200, std::string(hc::kDefaultMaxReplyBytes + 1, 'b'));
        }
        return text_reply(200, "<ok/>", "application/xml");
    });
    hc::Request put;
    put.method = "PUT";
    // Escaped slash and dot segment are both meant to arrive untouched. A client that tidied the
    // path would ask for /bucket/c.jpg, which is another object and no longer the path the caller
    // wrote.
    put.url = peer.url("/bucket/a%2Fb/../c.jpg?x-id=PutObject");
    put.headers = {{"Content-Type", "image/jpeg"}, {"X-Amz-Date", "20240101T000000Z"}};
    const std::string body(100 * 1024, 'p');
    put.body = body;
    auto reply = client_.perform(put);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "<ok/>");
    EXPECT_EQ(reply->final_url, peer.url("/bucket/a%2Fb/../c.jpg"));
    const PeerRequest seen = peer.requests().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, "/bucket/a%2Fb/../c.jpg?x-id=PutObject"); // path as is
    EXPECT_EQ(seen.body, body);
    EXPECT_EQ(seen.header("content-type"), "image/jpeg");
    EXPECT_EQ(seen.header("x-amz-date"), "20240101T000000Z");
    // curl may add "Expect: 100-continue" to larger uploads on its own; a request sent as given
    // must not carry it.
    EXPECT_FALSE(seen.header("expect"));

    hc::Request del;
    del.method = "DELETE";
    del.url = peer.url("/bucket/c.jpg");
    reply = client_.perform(del);
    ASSERT_TRUE(reply) << reply.error().message;
    // The redirect itself is the reply, and the peer's total of two requests, the PUT and this
    // one, shows that its Location was not visited.
    EXPECT_EQ(reply->status, 307);
    EXPECT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests().back().body, "");

    hc::Request big;
    big.url = peer.url("/big");
    reply = client_.perform(big);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(contains(reply.error().message, "reply body larger than 65536 bytes"));
}

TEST(HttpClientProxy, ChoiceFollowsSchemeAndEitherCase) {
    using Env = std::map<std::string, std::string>;
    // A set but empty variable counts as unset, and the upper-case name wins when both are filled.
    // Loopback hosts get no proxy whatever is set, and the host name is compared without regard to
    // case.
    struct Case {
        const char* name;
        Env env;
        std::string url;
        std::string proxy;
        std::string no_proxy;
    } const cases[] = {
        {"upper http", {{"HTTP_PROXY", "http://p:1"}}, "http://h/x", "http://p:1", ""},
        {"lower http", {{"http_proxy", "http://p:2"}}, "http://h/x", "http://p:2", ""},
        {"upper wins",
         {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
         "http://h/x",
         "http://up:1",
         ""},
        {"empty upper ignored",
         {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
         "http://h/x",
         "http://low:1",
         ""},
        {"https wants its own", {{"HTTP_PROXY", "http://p:1"}}, "https://h/x", "", ""},
        {"upper https", {{"HTTPS_PROXY", "http://s:1"}}, "https://h/x", "http://s:1", ""},
        {"lower https", {{"https_proxy", "http://s:2"}}, "https://h/x", "http://s:2", ""},
        {"http ignores https's", {{"HTTPS_PROXY", "http://s:1"}}, "http://h/x", "", ""},
        {"no_proxy lower",
         {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "h,.corp"}},
         "http://h/x",
         "http://p:1",
         "h,.corp"},
        {"NO_PROXY upper",
         {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
         "http://h/x",
         "http://p:1",
         "*"},
        {"loopback direct", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.9:8/x", "", ""},
        {"localhost direct", {{"HTTP_PROXY", "http://p:1"}}, "http://LocalHost/x", "", ""},
        {"ipv6 loopback direct", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:9/x", "", ""},
        {"nothing set", {}, "http://h/x", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = hc::parse_url(c.url);
        ASSERT_TRUE(parts);
        // Stands in for the process environment, so the table leaves real variables alone. An
        // unset name gives nothing, which keeps it apart from one set to an empty string.
        const hc::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        const hc::ProxyChoice choice = hc::choose_proxy(*parts, env);
        EXPECT_EQ(choice.proxy, c.proxy);
        EXPECT_EQ(choice.no_proxy, c.no_proxy);
    }
}

// Sets the proxy variables for one case and puts the old values back.
class ProxyEnv {
public:
    explicit ProxyEnv(const std::map<std::string, std::string>& vars) {
        // All six names are cleared, not just those the case sets, so a proxy configured on the
        // machine can't slip into a case.
        for (const char* name : kNames) {
            if (const char* old = std::getenv(name)) {
                // Copied into a string at once, because the pointer from getenv may no longer be
                // valid after unsetenv.
                saved_[name] = old;
            }
            ::unsetenv(name);
        }
        for (const auto& [name, value] : vars) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ProxyEnv() {
        // Clears first and restores afterwards, so a variable that the case set but that had no
        // value before ends up unset again.
        for (const char* name : kNames) {
            ::unsetenv(name);
        }
        for (const auto& [name, value] : saved_) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Not copyable, since a second object would restore the old values a second time, possibly in
    // the middle of another case.
    ProxyEnv(const ProxyEnv&) = delete;
    ProxyEnv& operator=(const ProxyEnv&) = delete;

private:
    // Saving and clearing go by this list, so a variable given to the constructor has to be named
    // here or it would stay set afterwards.
    static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                             "https_proxy", "NO_PROXY",   "no_proxy"};
    std::map<std::string, std::string> saved_;
};

TEST_F(HttpClientTest, ProxyFromTheEnvironmentInEitherCase) {
    // The peer plays the forward proxy: it answers whatever absolute target it is sent, and
    // refuses tunnels. upstream.invalid never resolves, so only the proxy can answer for it.
    HttpPeer proxy([](const PeerRequest& r) {
        // Plain http reaches a proxy as a GET with the absolute URL, while https asks for a tunnel
        // with CONNECT. Refusing the tunnel spares the test a TLS server and still records the
        // target.
        return r.method == "CONNECT" ? text_reply(403, "no tunnels") : text_reply(200, "proxied");
    });
    const std::string p = proxy.url("");
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        std::string proxy_saw; // "METHOD target", empty when the proxy must see nothing
    } const cases[] = {
        {"HTTP_PROXY",
         {{"HTTP_PROXY", p}},
         "http://upstream.invalid/a.jpg?sig=1",
         "GET http://upstream.invalid/a.jpg?sig=1"},
        {"http_proxy",
         {{"http_proxy", p}},
         "http://upstream.invalid/b.jpg",
         "GET http://upstream.invalid/b.jpg"},
        {"HTTPS_PROXY",
         {{"HTTPS_PROXY", p}},
         "https://upstream.invalid/c.jpg",
         "CONNECT upstream.invalid:443"},
        {"https_proxy",
         {{"https_proxy", p}},
         "https://upstream.invalid/d.jpg",
         "CONNECT upstream.invalid:443"},
        {"NO_PROXY",
         {{"HTTP_PROXY", p}, {"NO_PROXY", "other.test,upstream.invalid"}},
         "http://upstream.invalid/e.jpg",
         ""},
        {"no_proxy domain",
         {{"http_proxy", p}, {"no_proxy", ".invalid"}},
         "http://upstream.invalid/f.jpg",
         ""},
        {"NO_PROXY elsewhere",
         {{"HTTP_PROXY", p}, {"NO_PROXY", "other.test"}},
         "http://upstream.invalid/g.jpg",
         "GET http://upstream.invalid/g.jpg"},
        {"https proxy only", {{"HTTPS_PROXY", p}}, "http://upstream.invalid/h.jpg", ""},
    };
    hc::GetOptions options;
    options.limits.connect_timeout = 3s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = proxy.requests().size();
        // Lives for one round of the loop. The client was built before it, so these cases pass
        // just when the variables are read at request time and not when the client is created.
        ProxyEnv env(c.env);
        auto reply = client_.get(c.url, options);
        const auto seen = proxy.requests();
        if (c.proxy_saw.empty()) {
            EXPECT_EQ(seen.size(), before);
            // With no proxy in play the client goes to upstream.invalid itself and fails, which
            // confirms that the request was not answered from elsewhere.
            EXPECT_FALSE(reply); // directly, the name does not resolve
            continue;
        }
        // ASSERT, because back() on the next line would otherwise read an older request or an
        // empty list.
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().method + " " + seen.back().target, c.proxy_saw);
        if (seen.back().method == "GET") {
            ASSERT_TRUE(reply) << reply.error().message;
            EXPECT_EQ(reply->body, "proxied");
        } else {
            ASSERT_FALSE(reply); // the tunnel was refused
            EXPECT_FALSE(contains(reply.error().message, "?")) << reply.error().message;
        }
    }

    // The loopback is reached directly even with a proxy set.
    HttpPeer local([](const PeerRequest& r) { return text_reply(200, r.target); });
    // Both spellings are set, so the direct answer can't come from one of them being overlooked.
    // The body echoes the plain path, where a proxied request would have returned "proxied".
    ProxyEnv env({{"HTTP_PROXY", p}, {"http_proxy", p}});
    const std::size_t before = proxy.requests().size();
    auto reply = client_.get(local.url("/direct"));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->body, "/direct");
    EXPECT_EQ(proxy.requests().size(), before);
}

} // namespace
