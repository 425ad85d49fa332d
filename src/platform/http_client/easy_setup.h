#pragma once

// The options of one request on a curl easy handle, set in one place for every client of ours.
// Internal to the HTTP client: curl's header stays out of the public one.

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client/proxy_env.h"
#include "platform/http_client/reply_reader.h"

namespace platform::http_client {

// What differs between the requests of our clients. Nothing here is copied: every pointer and
// view must outlive the transfer.
struct EasySetup {
    const std::string* url = nullptr;
    // GET, HEAD (no body is read) or any other method; POST with a body is curl's own POST.
    std::string_view method = "GET";
    // Sent with its length when `send_body`.
    std::string_view body;
    bool send_body = false;
    curl_slist* headers = nullptr;
    // Takes the reply's head and body; curl's error text goes to `error_buffer`
    // (CURL_ERROR_SIZE bytes).
    ReplyReader* reader = nullptr;
    char* error_buffer = nullptr;
    // Each bound applies when above 0; 0 leaves curl's default (no stall bound, no time limit).
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::seconds stall_time{0};
    std::chrono::milliseconds time_limit{0};
    // Set even when empty: an empty proxy turns off curl's own reading of the environment.
    ProxyChoice proxy;
    // Ask for gzip and let curl decode it; otherwise the body comes as the server sent it.
    bool decode_gzip = false;
    // The handle keeps only the connection it used last (a pooled handle; the pool decides how
    // many handles stay); false leaves the connections to the multi handle's cache.
    bool single_connection = false;
};

// Sets every option of one request on `handle`, a new one or one reset since its last request.
// Redirects are never followed by curl: the caller takes one step at a time (redirects::follow),
// so that each step gets the proxy of its own scheme and host and the caller's own checks.
void configure_easy(CURL* handle, const EasySetup& setup);

} // namespace platform::http_client
