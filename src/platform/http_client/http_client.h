#pragma once

// The process's general HTTP client on libcurl: downloads of pictures (presigned URLs, the image
// proxy's upstream, event enrichment) and the S3 client's requests. Safe for concurrent use from
// any number of threads; requests to the same place reuse each other's connections.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/sizes.h"
#include "platform/http_client/receive_buffers.h"

namespace platform::http_client {

// libcurl's process-wide set-up. Call once from main before any other thread starts (it is not
// thread-safe); tests call it from a GoogleTest environment.
void global_init();

inline constexpr std::size_t kDefaultMaxDownloadBytes = 256 * platform::kMiB;
inline constexpr std::size_t kDefaultMaxReplyBytes = 64 * platform::kKiB;
inline constexpr int kMaxRedirects = 10;

// Bounds of one request. There is no overall time limit: a transfer that moves less than one byte
// per second for `stall_time` is given up instead, so a slow but live download still completes.
struct Limits {
    std::chrono::milliseconds connect_timeout{30000};
    std::chrono::seconds stall_time{60};
    // A larger body (by Content-Length, or by the bytes received) ends the transfer with an error.
    std::size_t max_body_bytes = kDefaultMaxDownloadBytes;
};

struct GetOptions {
    // Ask for gzip and hand back the decoded body. Off, nothing is asked and the body comes as
    // the server sent it.
    bool decode_gzip = false;
    Limits limits;
    // When above 0, the whole exchange, redirects included, ends with an error once it has taken
    // this long. 0: no overall limit.
    std::chrono::milliseconds time_limit{0};
    // Follow redirects only within the first URL's origin (scheme, host and port): a Location
    // anywhere else ends the request with an error before anything is asked of that place. For
    // URLs whose origin was checked or signed for, so that a redirect cannot widen it.
    bool same_origin_only = false;
    // Read the final reply's status and headers, not its body: the transfer stops there. For
    // finding where a chain of redirects ends before handing its URL to another program.
    bool headers_only = false;
    // Above 0: at most this many requests with this option run at once to the first URL's origin
    // in this client; one more fails at once (is_busy), so that one slow place cannot hold every
    // thread that fetches.
    std::size_t max_per_origin = 0;
    // Asked before the reply body's buffer grows, with the bytes it is to hold then (its whole
    // capacity, not the step); false ends the request with a busy error (is_busy) and nothing
    // more is held. For charging a body to a memory budget as it comes. Must not block.
    std::function<bool(std::size_t capacity)> grow_body;
    // Asked before each request of the chain and about once a second while one runs (from
    // curl's progress callback, on the calling thread); true ends the request with an error (its
    // caller has gone). Must not block.
    std::function<bool()> cancelled;
    // Receive the body into one of the client's kept buffers (receive_buffers()): no growth
    // copies and no freshly faulted pages for a download of a few megabytes. The caller gives the
    // buffer back (a PooledBytes over the reply's body) when done with the bytes.
    bool pooled_body = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One exchange of perform(): no redirects followed.
struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Sent with its Content-Length for PUT and POST, or whenever not empty. Must outlive perform().
    std::string_view body;
    Limits limits{.max_body_bytes = kDefaultMaxReplyBytes};
};

// A reply, whatever its status: 404 and 500 are replies too.
struct Reply {
    long status = 0;
    std::string body;
    std::string content_type; // the Content-Type header as received; empty when there was none
    std::string final_url;    // the URL that answered (after redirects), in url_for_log form
    // The same URL whole, query included: it may carry a signature, so it is never logged.
    std::string url;
};

// A request fails only when no usable reply came: no connection, a broken or stalled transfer, a
// body beyond the limit, too many redirects or one to another scheme. The error's message reads
// like `Get "http://host/path": Failed to connect to host port 80 ...`, the URL in url_for_log
// form; its code is libcurl's CURLcode for the failure.
class Client {
public:
    struct Options {
        // Idle connections kept for reuse, over all hosts.
        std::size_t max_idle_connections = 32;
    };

    Client();
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // GET of `url` (http or https), following up to kMaxRedirects redirects to http or https
    // URLs. The URL is sent as given: its path is not normalised, so signed paths keep their
    // signature. Each request of the chain goes through the proxy that HTTP_PROXY or HTTPS_PROXY
    // (either case) names for its scheme, unless NO_PROXY lists its host or it is the loopback.
    Result<Reply> get(std::string_view url, const GetOptions& options = {}) const;

    // One request as given; a redirect is a reply like any other.
    Result<Reply> perform(const Request& request) const;

    // The buffers that GetOptions::pooled_body bodies are received into.
    ReceiveBuffers& receive_buffers() const;

    // Handles waiting for reuse now, each with at most one open connection (for tests).
    std::size_t idle_connections() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The client the whole process shares. Made on first use, after global_init(), and never
// destroyed: requests may still be running on other threads when the process ends.
Client& general();

// The failure of a get() refused by GetOptions::max_per_origin or by GetOptions::grow_body.
bool is_busy(const Error& error);

// A failure of this client's perform() or get() worth another attempt: the connection could not be
// made, or broke, or timed out.
bool is_transient(const Error& error);

// The URL as it may be logged or put in an error: without its query and fragment (a presigned
// URL's query holds its signature) and with any password in it replaced by "xxxxx".
std::string url_for_log(std::string_view url);

} // namespace platform::http_client
