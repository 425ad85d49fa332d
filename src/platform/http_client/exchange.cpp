/*
 * Runs one blocking request on a borrowed curl handle and sorts its end into a reply, a redirect
 * or an error. It builds the header list and a ReplyReader, applies the options, performs the
 * transfer, copies what it needs out of the handle and then resets it. Only after that does it
 * weigh the reader's flags together with curl's result code, because a transfer that the reader
 * stopped on purpose also looks like a failure to curl.
 */
#include "platform/http_client/exchange.h"

#include <utility>

#include <fmt/format.h>

#include "platform/http_client/curl_handles.h"
#include "platform/http_client/easy_setup.h"
#include "platform/http_client/reply_reader.h"

namespace platform::http_client {

namespace {

int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
                curl_off_t /*ulnow*/) noexcept {
    const auto* cancelled = static_cast<const std::function<bool()>*>(user);
    // An exception must not pass through curl's C code, and in this noexcept function it would end
    // the process. A check that throws therefore counts as a cancellation.
    try {
        return (*cancelled)() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

} // namespace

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
    // After the first failed append the rest are skipped, and the request is not sent at all
    // rather than sent with some of its headers missing.
    if (!listed) {
        out.code = CURLE_OUT_OF_MEMORY;
        out.error = "out of memory";
        return out;
    }

    ReplyReader reader({.max_body = spec.limits.max_body_bytes,
                        .overflow = BodyOverflow::Fail,
                        .report_redirects = spec.report_redirects,
                        .headers_only = spec.headers_only,
                        .decoding = spec.decode_gzip,
                        .expect_body = spec.method != "HEAD",
                        .buffers = spec.buffers,
                        .grow = spec.grow_body});
    // A body that is not handed on (an error, a redirect) gives its buffer back.
    struct KeepBuffer {
        // Declared after the reader, so this destructor runs first, while the reader's body still
        // exists. It covers each return below.
        ReplyReader& reader;
        ~KeepBuffer() {
            if (reader.options.buffers != nullptr && reader.buffer_taken) {
                reader.options.buffers->give_back(std::move(reader.body));
            }
        }
    } const keep_buffer{reader};
    char error_buffer[CURL_ERROR_SIZE] = {};

    configure_easy(h, {.url = &spec.url,
                       .method = spec.method,
                       .body = spec.body,
                       .send_body = spec.send_body,
                       .headers = headers.get(),
                       .reader = &reader,
                       .error_buffer = error_buffer,
                       .connect_timeout = spec.limits.connect_timeout,
                       .stall_time = spec.limits.stall_time,
                       .time_limit = spec.time_limit,
                       .proxy = spec.proxy,
                       .decode_gzip = spec.decode_gzip,
                       .single_connection = true});
    // Both a null pointer and an empty function mean that the request cannot be cancelled. curl
    // leaves progress calls off by default, so NOPROGRESS must be cleared for on_progress to run.
    if (spec.cancelled != nullptr && *spec.cancelled) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, spec.cancelled);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(h);
    // Status and content type are read before the reset clears them. The content type's text
    // belongs to the handle, hence the copy.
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

    // The reader's own reasons come before curl's code: when a callback stops a transfer, curl
    // reports just a write error, which would hide why.
    if (reader.failed) {
        out.code = CURLE_OUT_OF_MEMORY;
        out.error = "out of memory while reading the reply";
        return out;
    }
    if (reader.over_budget) {
        out.code = CURLE_WRITE_ERROR;
        out.kind = ErrorKind::busy;
        out.error = "no memory to spare for the reply body now";
        return out;
    }
    if (reader.too_large) {
        out.code = CURLE_FILESIZE_EXCEEDED;
        out.error = fmt::format("reply body larger than {} bytes", reader.options.max_body);
        return out;
    }
    // Two stops that count as success although curl reports a write error: a redirect whose body
    // was cut short, and a reply ended at its header. Any other code still fails, so a timeout
    // while a redirect's body is being skipped is an error.
    const bool skipped_redirect = reader.redirect && reader.skip_cut && rc == CURLE_WRITE_ERROR;
    const bool stopped_at_head = reader.stopped_at_head && rc == CURLE_WRITE_ERROR;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        out.code = rc;
        out.error = "cancelled: the caller has gone";
        return out;
    }
    if (rc != CURLE_OK && !skipped_redirect && !stopped_at_head) {
        out.code = rc;
        // curl does not fill the buffer for every failure, so the general text for the code stands
        // in when it is empty.
        out.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
        return out;
    }
    out.status = stopped_at_head ? reader.status : status;
    // A redirect carries just its status and location; the caller tells it from a final reply by
    // the location not being empty.
    if (reader.redirect) {
        out.location = std::move(reader.location);
        return out;
    }
    out.content_type = std::move(content_type);
    out.body = std::move(reader.body);
    return out;
}

} // namespace platform::http_client
