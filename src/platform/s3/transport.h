#pragma once

#include <string>
#include <string_view>

#include "platform/core/sizes.h"
#include "platform/s3/signer.h"

namespace platform::s3 {

struct HttpRequest {
    std::string method;
    std::string url;
    Pairs headers;
    std::string_view body;          // sent (with Content-Length) for PUT; must outlive perform()
    std::size_t max_reply_body = 0; // 0: kMaxReplyBody
};

// The outcome of one attempt: a status and body, or `error` when no reply came.
struct HttpOutcome {
    long status = 0;
    std::string body;
    std::string error;
    bool transient = false; // connection-level failure worth another attempt
};

// Replies of S3 requests are small XML documents; a longer one fails the attempt.
inline constexpr std::size_t kMaxReplyBody = 64 * platform::kKiB;

struct TransportOptions {
    long connect_timeout_ms = 10000;
    // A transfer slower than one byte per second for this long is given up.
    long stall_seconds = 60;
};

// One request through the process's general HTTP client (its connections are reused), no
// redirects, http and https only.
HttpOutcome perform(const HttpRequest& request, const TransportOptions& options);

} // namespace platform::s3
