#include "platform/s3/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/core/c_handle.h"

namespace platform::s3 {

namespace {

using EasyHandle = CHandle<CURL, curl_easy_cleanup>;
using HeaderList = CHandle<curl_slist, curl_slist_free_all>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    const size_t n = size * count;
    // Replies of these requests are small XML documents; anything past the cap is dropped.
    if (body->size() < kMaxReplyBody) {
        body->append(data, std::min(n, kMaxReplyBody - body->size()));
    }
    return n;
}

bool transient(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

} // namespace

HttpOutcome perform(const HttpRequest& request, const TransportOptions& options) {
    global_init();
    HttpOutcome outcome;
    EasyHandle curl(curl_easy_init());
    if (!curl) {
        outcome.error = "cannot create a curl handle";
        return outcome;
    }
    HeaderList headers;
    // curl_slist_append gives the head of the grown list, or null and leaves the list alone.
    auto append = [&headers](const std::string& line) {
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (head == nullptr) {
            return false;
        }
        (void)headers.release();
        headers.reset(head);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (!append(fmt::format("{}: {}", name, value))) {
            outcome.error = "out of memory";
            return outcome;
        }
    }
    // Bodies are small and in memory: no "Expect: 100-continue" round trip.
    if (!append("Expect:")) {
        outcome.error = "out of memory";
        return outcome;
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keys may hold "../" or "./": they are part of the object name, not path steps to resolve.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "PUT") {
        static const char kEmpty[] = "";
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                         request.body.empty() ? kEmpty : request.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &outcome.body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_seconds);

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        outcome.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        outcome.transient = transient(rc);
        return outcome;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &outcome.status);
    return outcome;
}

} // namespace platform::s3
