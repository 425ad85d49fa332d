/*
 * Translates an EasySetup into curl options on one handle, without sending anything. Options for
 * optional features are set only when asked for, so the handle must carry nothing over from an
 * earlier request. The reply's header and body both go to the same ReplyReader.
 */
#include "platform/http_client/easy_setup.h"

namespace platform::http_client {

void configure_easy(CURL* h, const EasySetup& setup) {
    curl_easy_setopt(h, CURLOPT_URL, setup.url->c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keys may hold "../" or "//": part of a signed object name, not steps to resolve.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Keeps curl from using signals for its timeouts, which would be unsafe in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    if (setup.single_connection) {
        curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    }
    if (setup.connect_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(setup.connect_timeout.count()));
    }
    // The two options work together: the transfer fails when it stays below 1 byte per second for
    // `stall_time`, so a slow but moving body is not cut off.
    if (setup.stall_time.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(setup.stall_time.count()));
    }
    if (setup.time_limit.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(setup.time_limit.count()));
    }
    curl_easy_setopt(h, CURLOPT_PROXY, setup.proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, setup.proxy.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (setup.decode_gzip) {
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (setup.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (setup.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (setup.method != "POST" || !setup.send_body) {
        // curl copies the text.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(setup.method).c_str());
    }
    if (setup.send_body) {
        // An empty view may have a null data pointer, and curl takes null POSTFIELDS as a sign to
        // fetch the body from a read callback. The explicit size lets a body contain zero bytes.
        static const char kEmpty[] = "";
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(setup.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, setup.body.empty() ? kEmpty : setup.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, setup.headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_reply_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, setup.reader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_reply_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, setup.reader);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, setup.error_buffer);
}

} // namespace platform::http_client
