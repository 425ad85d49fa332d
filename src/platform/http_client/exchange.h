#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http_client/http_client.h"
#include "platform/http_client/proxy_env.h"
#include "platform/http_client/receive_buffers.h"

namespace platform::http_client {

// What one request on one easy handle sends and how it reads the reply.
struct ExchangeSpec {
    std::string_view method = "GET";
    std::string url;
    const Headers* headers = nullptr;
    std::string_view body;
    bool send_body = false;
    Limits limits;
    // Above 0: the request ends with CURLE_OPERATION_TIMEDOUT after this long.
    std::chrono::milliseconds time_limit{0};
    bool decode_gzip = false;
    // A redirect reply (301, 302, 303, 307, 308 with a Location) is reported by its Location and
    // its body skipped, instead of being the reply.
    bool report_redirects = false;
    // The final reply (not a reported redirect) ends the transfer at its header; its body is
    // neither read nor reported.
    bool headers_only = false;
    // Asked before the reply body's buffer grows (GetOptions::grow_body); may be null.
    const std::function<bool(std::size_t)>* grow_body = nullptr;
    // Asked from curl's progress callback; true aborts the transfer (CURLE_ABORTED_BY_CALLBACK).
    const std::function<bool()>* cancelled = nullptr;
    ProxyChoice proxy;
    // The body is received into a buffer of these (see ReceiveBuffers); nullptr: a new one.
    ReceiveBuffers* buffers = nullptr;
};

struct ExchangeOutcome {
    CURLcode code = CURLE_OK;
    std::string error;                    // curl's text (or ours) when code is not CURLE_OK
    ErrorKind kind = ErrorKind::no_reply; // of that failure
    long status = 0;
    std::string body;
    std::string content_type;
    std::string location; // set when report_redirects and the reply is a redirect
};

// Runs one request on `handle`, a new one or one reset by its previous exchange, and resets its
// options afterwards. Its open connection and its share stay: that is what makes the next request
// cheaper.
ExchangeOutcome exchange(CURL* handle, const ExchangeSpec& spec);

} // namespace platform::http_client
