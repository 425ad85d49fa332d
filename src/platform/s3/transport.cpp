/*
 * Carries one S3 request over to the process's general HTTP client and turns the client's answer
 * into a status and body, or an error text.
 */
#include "platform/s3/transport.h"

#include <chrono>
#include <utility>

#include "platform/http_client/http_client.h"

namespace platform::s3 {

HttpOutcome perform(const HttpRequest& request, const TransportOptions& options) {
    http_client::Request exchange;
    exchange.method = request.method;
    exchange.url = request.url;
    exchange.headers = request.headers;
    exchange.body = request.body;
    exchange.limits.connect_timeout = std::chrono::milliseconds(options.connect_timeout_ms);
    exchange.limits.stall_time = std::chrono::seconds(options.stall_seconds);
    exchange.limits.max_body_bytes =
        request.max_reply_body > 0 ? request.max_reply_body : kMaxReplyBody;

    HttpOutcome outcome;
    auto reply = http_client::general().perform(exchange);
    // Without a reply the status stays 0 and the body empty; whether another attempt makes sense
    // is decided from the client's error.
    if (!reply) {
        outcome.error = reply.error().message;
        outcome.transient = http_client::is_transient(reply.error());
        return outcome;
    }
    outcome.status = reply->status;
    // Moved, not copied: the reply is not used again.
    outcome.body = std::move(reply->body);
    return outcome;
}

} // namespace platform::s3
