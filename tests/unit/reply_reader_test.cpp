/*
 * Drives a reply reader by hand, header lines first and body bytes after, and checks its public
 * fields once it has stopped or finished. The cases cover which response in the stream counts as
 * the reply, how a body over its bound fails or is cut, how buffer growth is asked for, and when a
 * 3xx is reported as a redirect with its body skipped. The fields too_large, over_budget and
 * skip_cut tell the reasons for a stop apart.
 */
#include "platform/http_client/reply_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace hc = platform::http_client;
using Overflow = hc::BodyOverflow;

// Feeds the reader curl's header lines, then the body in one piece; false once it ended the
// transfer.
bool feed(hc::ReplyReader& reader, const std::vector<std::string_view>& lines,
          std::string_view body = {}) {
    for (std::string_view line : lines) {
        if (!reader.header_line(line)) {
            return false;
        }
    }
    // An empty body makes no body_bytes call, so a test can feed the head alone and push the
    // pieces itself.
    return body.empty() || reader.body_bytes(body.data(), body.size());
}

TEST(ReplyReaderTest, InterimResponsesAndTrailersAreNotTheReply) {
    hc::ReplyReader reader({.max_body = 100});
    EXPECT_TRUE(feed(reader,
                     {"HTTP/1.1 100 Continue\r\n", "Location: /early\r\n", "\r\n",
                      "HTTP/1.1 200 OK\r\n", "content-length: 4\r\n", "\r\n"},
                     "body"));
    // This line comes after the body, so it is a trailer; neither it nor the Location of the 100
    // response may turn the 200 into a redirect.
    EXPECT_TRUE(reader.header_line("Location: /trailer\r\n"));
    EXPECT_EQ(reader.status, 200);
    EXPECT_TRUE(reader.headers_done);
    EXPECT_FALSE(reader.redirect);
    EXPECT_EQ(reader.location, "");
    EXPECT_EQ(reader.body, "body");
}

TEST(ReplyReaderTest, ABodyOverTheBoundFailsOrIsCutByTheRule) {
    const std::string body(10, 'x');
    struct Case {
        Overflow overflow;
        std::vector<std::string_view> head;
        bool goes_on;
        bool too_large;
        std::string kept;
    };
    const std::vector<Case> cases = {
        // An announced length over the bound ends a failing read at the head.
        {Overflow::Fail,
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"},
         false,
         true,
         ""},
        {Overflow::Fail, {"HTTP/1.1 200 OK\r\n", "\r\n"}, false, true, ""},
        {Overflow::Cut,
         {"HTTP/1.1 200 OK\r\n", "Content-Length: 10\r\n", "\r\n"},
         false,
         false,
         "xxxx"},
        {Overflow::Cut, {"HTTP/1.1 200 OK\r\n", "\r\n"}, false, false, "xxxx"},
    };
    for (const Case& c : cases) {
        // Ten bytes meet a bound of four. Fail keeps none of them and sets too_large; Cut keeps
        // the first four and leaves too_large unset, even when the announced length was already
        // over the bound.
        hc::ReplyReader reader({.max_body = 4, .overflow = c.overflow});
        EXPECT_EQ(feed(reader, c.head, body), c.goes_on);
        EXPECT_EQ(reader.too_large, c.too_large);
        EXPECT_EQ(reader.body, c.kept);
    }
}

// Each growth of the buffer is asked for first, with the capacity it grows to; a refusal ends
// the transfer with nothing more held.
TEST(ReplyReaderTest, TheBodyGrowsOnlyAsFarAsItIsAllowed) {
    std::vector<std::size_t> asked;
    // The reader is given only a pointer to this function, so it is declared first and outlives
    // the reader.
    const std::function<bool(std::size_t)> grow = [&asked](std::size_t capacity) {
        asked.push_back(capacity);
        return capacity <= 64 * 1024;
    };
    hc::ReplyReader reader({.max_body = 1 << 20, .grow = &grow});
    ASSERT_TRUE(feed(reader, {"HTTP/1.1 200 OK\r\n", "\r\n"}));
    const std::string chunk(20000, 'x');
    int taken = 0;
    // The third chunk needs 60000 bytes but asks for 80000, double the current capacity, which is
    // over the 65536 that grow allows.
    while (reader.body_bytes(chunk.data(), chunk.size())) {
        ++taken;
    }
    EXPECT_TRUE(reader.over_budget);
    EXPECT_FALSE(reader.too_large);
    EXPECT_EQ(asked, (std::vector<std::size_t>{20000, 40000, 80000}));
    EXPECT_EQ(taken, 2); // the third would have grown the buffer to 80000 bytes
    EXPECT_LE(reader.body.capacity(), 64U * 1024U);
}

TEST(ReplyReaderTest, ARedirectsBodyIsSkippedUpToItsBound) {
    for (const Overflow overflow : {Overflow::Fail, Overflow::Cut}) {
        hc::ReplyReader reader({.max_body = 4, .overflow = overflow});
        // Skipped bytes have their own bound, apart from max_body: a chunk of exactly
        // kMaxSkippedBody passes and one byte more ends the transfer. The huge Content-Length does
        // not stop the read at the head, even under Fail.
        const std::string chunk(hc::redirects::kMaxSkippedBody, 'r');
        EXPECT_TRUE(feed(reader,
                         {"HTTP/1.1 307 Temporary Redirect\r\n", "LOCATION:  /next \r\n",
                          "Content-Length: 99999999\r\n", "\r\n"},
                         chunk));
        EXPECT_TRUE(reader.redirect);
        EXPECT_EQ(reader.location, "/next");
        EXPECT_EQ(reader.body, "");
        EXPECT_FALSE(reader.body_bytes("r", 1));
        EXPECT_TRUE(reader.skip_cut);
        EXPECT_FALSE(reader.too_large);
    }
    // Without a Location, or when redirects are not reported, a 3xx is the reply.
    hc::ReplyReader bare({.max_body = 4});
    // The four bytes of the body equal max_body, which is still within the bound.
    EXPECT_TRUE(feed(bare, {"HTTP/1.1 302 Found\r\n", "\r\n"}, "gone"));
    EXPECT_FALSE(bare.redirect);
    EXPECT_EQ(bare.body, "gone");
    hc::ReplyReader unreported({.max_body = 4, .report_redirects = false});
    EXPECT_TRUE(feed(unreported, {"HTTP/1.1 302 Found\r\n", "Location: /x\r\n", "\r\n"}, "ok"));
    EXPECT_FALSE(unreported.redirect);
    EXPECT_EQ(unreported.body, "ok");
}

} // namespace
