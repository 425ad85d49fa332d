#pragma once

// The reading of a reply as curl hands it over, and the redirect policy: internal to the HTTP
// client, shared by the pooled requests (exchange) and the callback sender's transfers.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/sizes.h"
#include "platform/http_client/receive_buffers.h"

namespace platform::http_client {

// Both clients follow redirects themselves, one request per step, so that each step gets the
// proxy, the connection limits and the time left of its own origin.
namespace redirects {

// Of a redirect's body, only this much is read (and dropped) to keep the connection; beyond it
// the connection is given up, so that an endless redirect body costs nothing.
inline constexpr std::size_t kMaxSkippedBody = 64 * platform::kKiB;

// 301, 302, 303, 307 and 308 are followed when they carry a Location; any other reply is the
// reply.
bool is_redirect_status(long status);

// What the chain of requests does after a redirect reply.
struct Step {
    enum class Verdict {
        follow,        // ask `next`
        bad_location,  // the Location does not resolve: `error` says why
        too_many,      // the chain has made its `max_requests`
        leaves_origin, // `next` lies outside the origin the chain must keep to
    };
    Verdict verdict = Verdict::follow;
    std::string next; // `location` resolved against the URL asked for; empty on bad_location
    Error error;
    // After a 301, 302 or 303 the next request is a GET without a body; 307 and 308 send the
    // same request again.
    bool as_get = false;
};

// How a chain follows redirects; each client's differences are these fields.
struct Policy {
    // Requests in all, the first one counted: a redirect reply to the last one ends the chain.
    int max_requests = 0;
    // Not empty: a Location outside this origin (UrlParts::origin) ends the chain before anything
    // is asked of it.
    std::string_view keep_origin;
};

// The step after request number `requests` of a chain (1 for the first) to `current` answered
// `status` with `location`. A Location that does not resolve is reported before the count.
Step follow(std::string_view current, long status, std::string_view location, int requests,
            const Policy& policy);

} // namespace redirects

// What a body over its bound does to the transfer.
enum class BodyOverflow {
    Fail, // the transfer ends and nothing is kept (too_large), also when the head announces it
    Cut,  // the first max_body bytes are the reply; the transfer ends there
};

// What a ReplyReader is told before the request; kept across the interim responses.
struct ReplyOptions {
    std::size_t max_body = 0;
    BodyOverflow overflow = BodyOverflow::Fail;
    // A redirect reply is reported by its Location and its body skipped.
    bool report_redirects = true;
    // The final reply (not a reported redirect) ends the transfer at its head.
    bool headers_only = false;
    bool decoding = false;   // curl decodes the body (Accept-Encoding)
    bool expect_body = true; // false for HEAD
    // Where the body's buffer comes from (one with its pages kept); nullptr: a new one.
    ReceiveBuffers* buffers = nullptr;
    // Asked before the body's buffer grows, with its new capacity; false ends the transfer
    // (over_budget). Not owned; may be null.
    const std::function<bool(std::size_t)>* grow = nullptr;
};

// One request's reply as curl's header and write callbacks see it: the header lines of every
// response of the request (interim 1xx ones included), then the body of the last.
struct ReplyReader {
    ReplyReader() = default;
    explicit ReplyReader(ReplyOptions options) : options(options) {}

    ReplyOptions options;

    long status = 0;
    std::optional<unsigned long long> content_length;
    bool encoded = false;
    std::string location;
    bool headers_done = false; // the head of a final (not interim) response has ended
    bool redirect = false;     // that head named a redirect to report; its body is dropped

    std::string body;
    bool buffer_taken = false; // body is a buffer from options.buffers
    std::size_t skipped = 0;
    bool skip_cut = false;        // a redirect's body was too long to skip
    bool too_large = false;       // BodyOverflow::Fail: the body was over max_body
    bool stopped_at_head = false; // headers_only ended the transfer
    bool failed = false;          // a callback failed (out of memory); the transfer was ended
    bool over_budget = false;     // ReplyOptions::grow refused the body more memory
    std::optional<unsigned long long> claimed; // the body's Content-Length, when it counts

    // Each false ends the transfer.
    bool header_line(std::string_view line);
    bool body_bytes(const char* data, std::size_t n);

private:
    void start_response(std::string_view status_line);
    bool end_of_headers();
};

// CURLOPT_HEADERFUNCTION and CURLOPT_WRITEFUNCTION, with a ReplyReader as their data. Nothing
// unwinds through curl: a failure (an allocation) marks the reader failed and ends the transfer.
size_t on_reply_header(char* data, size_t size, size_t count, void* reader);
size_t on_reply_body(char* data, size_t size, size_t count, void* reader);

// The capacity a reply body of `capacity` bytes grows to when it must hold `needed`: doubled
// (from 16 KiB), but never past `max_body` nor past the body's claimed length (when it has one
// below max_body), and never less than `needed`. Nothing is reserved for a claimed length before
// its bytes come, and an endless body never holds more than max_body.
std::size_t next_body_capacity(std::size_t capacity, std::size_t needed,
                               std::optional<unsigned long long> claimed, std::size_t max_body);

} // namespace platform::http_client
