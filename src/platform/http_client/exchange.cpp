#include "platform/http_client/exchange.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "platform/http_client/curl_handles.h"

namespace platform::http_client {

namespace {

// Of a redirect's body, only this much is read (and dropped) to keep the connection; beyond it
// the connection is given up, so that an endless redirect body costs nothing.
constexpr std::size_t kMaxSkippedRedirectBody = 64 * platform::kKiB;

// The first allocation of a body.
constexpr std::size_t kFirstBodyBlock = 16 * platform::kKiB;

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The reply as the header and write callbacks see it. curl calls the header callback with every
// line of every response of the exchange (interim 1xx ones included), then the write callback
// with the body of the last.
struct ReplyReader {
    std::size_t max_body = 0;
    bool report_redirects = false;
    bool headers_only = false;
    bool decoding = false;
    bool expect_body = true; // false for HEAD

    long status = 0;
    std::optional<unsigned long long> content_length;
    bool encoded = false;
    std::string location;
    bool headers_done = false;
    bool redirect = false;

    std::string body;
    std::size_t skipped = 0;
    bool skip_cut = false;
    bool too_large = false;
    bool stopped_at_head = false;
    bool failed = false; // a callback failed (out of memory); the transfer was ended
    std::optional<unsigned long long> claimed; // the body's Content-Length, when it counts

    void start_response(std::string_view status_line) {
        ReplyReader fresh;
        fresh.max_body = max_body;
        fresh.report_redirects = report_redirects;
        fresh.headers_only = headers_only;
        fresh.decoding = decoding;
        fresh.failed = failed;
        fresh.expect_body = expect_body;
        *this = std::move(fresh);
        // "HTTP/1.1 200 OK" or "HTTP/2 200"
        const std::size_t space = status_line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view code = status_line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
    }

    // False ends the transfer.
    bool header_line(std::string_view line) {
        if (line.substr(0, 5) == "HTTP/") {
            start_response(line);
            return true;
        }
        if (headers_done) {
            return true; // trailers of a chunked body
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            return end_of_headers();
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return true;
        }
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (same_name(name, "Content-Length")) {
            unsigned long long length = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
            if (ec == std::errc() && end == value.data() + value.size()) {
                content_length = length;
            }
        } else if (same_name(name, "Location")) {
            location = std::string(value);
        } else if (same_name(name, "Content-Encoding")) {
            encoded = !value.empty() && !same_name(value, "identity");
        }
        return true;
    }

    bool end_of_headers() {
        if (status >= 100 && status < 200) {
            return true; // an interim response; the real one follows
        }
        headers_done = true;
        redirect = report_redirects && is_redirect_status(status) && !location.empty();
        if (headers_only && !redirect) {
            stopped_at_head = true;
            return false;
        }
        // A decoded body's length is not known before it is decoded: the bytes decide then. Replies
        // without a body may name the length of one they do not carry.
        const bool bodyless = !expect_body || status == 204 || status == 304;
        if (!redirect && !bodyless && content_length && !(decoding && encoded)) {
            if (*content_length > max_body) {
                too_large = true;
                return false;
            }
            // Nothing is reserved for a claimed length before its bytes come; it only keeps
            // the buffer from growing beyond it.
            claimed = content_length;
        }
        return true;
    }

    bool body_bytes(const char* data, std::size_t n) {
        if (redirect) {
            skipped += n;
            skip_cut = skipped > kMaxSkippedRedirectBody;
            return !skip_cut;
        }
        if (n > max_body - body.size()) {
            too_large = true;
            return false;
        }
        if (body.size() + n > body.capacity()) {
            body.reserve(next_body_capacity(body.capacity(), body.size() + n, claimed, max_body));
        }
        body.append(data, n);
        return true;
    }
};

// curl's callbacks are C: nothing may unwind through them. A failure (an allocation) ends the
// transfer instead, and exchange() reports it.
template <typename Step> size_t guarded(ReplyReader* reader, size_t n, Step step) noexcept {
    try {
        return step() ? n : 0;
    } catch (...) {
        reader->failed = true;
        return 0;
    }
}

int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) noexcept {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    try {
        return (*cancelled)() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* reader = static_cast<ReplyReader*>(user);
    const size_t n = size * count;
    return guarded(reader, n, [&] { return reader->header_line(std::string_view(data, n)); });
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* reader = static_cast<ReplyReader*>(user);
    const size_t n = size * count;
    return guarded(reader, n, [&] { return reader->body_bytes(data, n); });
}

} // namespace

std::size_t next_body_capacity(std::size_t capacity, std::size_t needed,
                               std::optional<unsigned long long> claimed, std::size_t max_body) {
    std::size_t ceiling = max_body;
    if (claimed && *claimed < ceiling) {
        ceiling = std::max(needed, static_cast<std::size_t>(*claimed));
    }
    const std::size_t doubled = capacity > ceiling / 2 ? ceiling : capacity * 2;
    return std::min(std::max({needed, doubled, kFirstBodyBlock}), std::max(ceiling, needed));
}

ExchangeOutcome exchange(CURL* h, const ExchangeSpec& spec) {
    ExchangeOutcome out;

    HeaderList headers;
    bool listed = true;
    if (spec.headers != nullptr) {
        for (const auto& [name, value] : *spec.headers) {
            listed = listed && append_line(headers, fmt::format("{}: {}", name, value));
        }
    }
    if (spec.send_body) {
        // Bodies are small and in memory: no "Expect: 100-continue" round trip.
        listed = listed && append_line(headers, "Expect:");
    }
    if (!listed) {
        out.code = CURLE_OUT_OF_MEMORY;
        out.error = "out of memory";
        return out;
    }

    ReplyReader reader;
    reader.max_body = spec.limits.max_body_bytes;
    reader.report_redirects = spec.report_redirects;
    reader.headers_only = spec.headers_only;
    reader.decoding = spec.decode_gzip;
    reader.expect_body = spec.method != "HEAD";
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string method(spec.method);

    curl_easy_setopt(h, CURLOPT_URL, spec.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the caller, one request per step, so that each step gets the
    // proxy of its own scheme and host.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keys may hold "../" or "//": part of a signed object name, not steps to resolve.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // The handle keeps the one connection it used last; the pool decides how many handles stay.
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(spec.limits.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(spec.limits.stall_time.count()));
    if (spec.time_limit.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.time_limit.count()));
    }
    // Set even when empty: an empty proxy turns off curl's own reading of the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, spec.proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, spec.proxy.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (spec.decode_gzip) {
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (spec.send_body) {
        static const char kEmpty[] = "";
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, spec.body.empty() ? kEmpty : spec.body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reader);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    if (spec.cancelled != nullptr && *spec.cancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, spec.cancelled);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    std::string content_type;
    if (char* type = nullptr;
        curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
        content_type = type;
    }
    // The handle goes back to its pool: no pointer into this frame may stay in it. Its open
    // connection and its share stay.
    curl_easy_reset(h);

    if (reader.failed) {
        out.code = CURLE_OUT_OF_MEMORY;
        out.error = "out of memory while reading the reply";
        return out;
    }
    if (reader.too_large) {
        out.code = CURLE_FILESIZE_EXCEEDED;
        out.error = fmt::format("reply body larger than {} bytes", reader.max_body);
        return out;
    }
    const bool skipped_redirect = reader.redirect && reader.skip_cut && rc == CURLE_WRITE_ERROR;
    const bool stopped_at_head = reader.stopped_at_head && rc == CURLE_WRITE_ERROR;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        out.code = rc;
        out.error = "cancelled: the caller has gone";
        return out;
    }
    if (rc != CURLE_OK && !skipped_redirect && !stopped_at_head) {
        out.code = rc;
        out.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        return out;
    }
    out.status = stopped_at_head ? reader.status : status;
    if (reader.redirect) {
        out.location = std::move(reader.location);
        return out;
    }
    out.content_type = std::move(content_type);
    out.body = std::move(reader.body);
    return out;
}

} // namespace platform::http_client
