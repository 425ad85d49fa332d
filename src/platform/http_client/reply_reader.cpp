/*
 * Builds one reply's state from libcurl's header and write callbacks, and decides the step after a
 * redirect. Header lines come first; the blank line that ends a head settles whether the body is
 * skipped, bounded by a claimed length or not wanted at all, and the body callback acts on that. A
 * refusal makes the callback return 0 instead of the count it was given, which libcurl treats as
 * an error and ends the transfer. The reader's flags then tell that deliberate stop from a broken
 * connection, except for a cut body, which sets none.
 */
#include "platform/http_client/reply_reader.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "platform/core/text.h"
#include "platform/http_client/url_text.h"

namespace platform::http_client {

namespace redirects {

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Step follow(std::string_view current, long status, std::string_view location, int requests,
            const Policy& policy) {
    Step step;
    // Set before any verdict, so it holds for failed steps too.
    step.as_get = status == 301 || status == 302 || status == 303;
    auto next = resolve_location(current, location);
    if (!next) {
        step.verdict = Step::Verdict::bad_location;
        step.error = std::move(next.error());
        return step;
    }
    step.next = std::move(*next);
    // With max_requests 3, the redirects answering requests 1 and 2 are followed and the one
    // answering request 3 is too_many.
    if (requests >= policy.max_requests) {
        step.verdict = Step::Verdict::too_many;
        return step;
    }
    if (!policy.keep_origin.empty()) {
        auto parts = parse_url(step.next);
        // A URL that cannot be parsed has no origin to compare, so it counts as leaving.
        if (!parts || parts->origin() != policy.keep_origin) {
            step.verdict = Step::Verdict::leaves_origin;
        }
    }
    return step;
}

} // namespace redirects

namespace {

// The first allocation of a body.
constexpr std::size_t kFirstBodyBlock = 16 * platform::kKiB;

} // namespace

void ReplyReader::start_response(std::string_view status_line) {
    ReplyReader fresh(options);
    // Only the options and an earlier failure survive a new status line. A Location or length from
    // an interim response must not be taken for the final one's.
    fresh.failed = failed;
    *this = std::move(fresh);
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const std::size_t space = status_line.find(' ');
    if (space != std::string_view::npos) {
        const std::string_view code = status_line.substr(space + 1, 3);
        // If the code is not a number, status stays 0.
        std::from_chars(code.data(), code.data() + code.size(), status);
    }
}

bool ReplyReader::header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        start_response(line);
        return true;
    }
    if (headers_done) {
        return true; // trailers of a chunked body
    }
    // The blank line that ends the head arrives as a bare line break, so it is empty only after
    // this.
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
    if (ascii_iequals(name, "Content-Length")) {
        unsigned long long length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        // The whole value must be one number that fits: "12, 12" or an overflowing length leaves
        // content_length unset, and the body is then bounded by its bytes alone.
        if (ec == std::errc() && end == value.data() + value.size()) {
            content_length = length;
        }
    } else if (ascii_iequals(name, "Location")) {
        location = std::string(value);
    } else if (ascii_iequals(name, "Content-Encoding")) {
        encoded = !value.empty() && !ascii_iequals(value, "identity");
    }
    return true;
}

bool ReplyReader::end_of_headers() {
    if (status >= 100 && status < 200) {
        return true; // an interim response; the real one follows
    }
    headers_done = true;
    redirect =
        options.report_redirects && redirects::is_redirect_status(status) && !location.empty();
    // A redirect to report goes on past its head, so that its short body can be read off and the
    // chain continued.
    if (options.headers_only && !redirect) {
        stopped_at_head = true;
        return false;
    }
    // A decoded body's length is not known before it is decoded: the bytes decide then. Replies
    // without a body may name the length of one they do not carry.
    const bool bodyless = !options.expect_body || status == 204 || status == 304;
    if (!redirect && !bodyless && content_length && !(options.decoding && encoded)) {
        if (*content_length > options.max_body) {
            if (options.overflow == BodyOverflow::Fail) {
                too_large = true;
                return false;
            }
            return true; // cut when the bytes come
        }
        // Nothing is reserved for a claimed length before its bytes come; it only keeps the
        // buffer from growing beyond it.
        claimed = content_length;
    }
    return true;
}

bool ReplyReader::body_bytes(const char* data, std::size_t n) {
    if (redirect) {
        skipped += n;
        // The count runs over all calls for this body: exactly kMaxSkippedBody bytes pass, one
        // more ends the transfer.
        skip_cut = skipped > redirects::kMaxSkippedBody;
        return !skip_cut;
    }
    // Cannot wrap: no more than the room left is ever appended, so the body never exceeds
    // max_body.
    const std::size_t room = options.max_body - body.size();
    const std::size_t kept = std::min(n, room);
    if (n > room && options.overflow == BodyOverflow::Fail) {
        too_large = true;
        return false;
    }
    // The flag is needed because take() may return a string without capacity, which would look
    // like a buffer not yet taken.
    if (options.buffers != nullptr && !buffer_taken) {
        body = options.buffers->take();
        buffer_taken = true;
        // A kept buffer is charged for all it holds, as if it had grown to it.
        if (body.capacity() > 0 && options.grow != nullptr && *options.grow &&
            !(*options.grow)(body.capacity())) {
            over_budget = true;
            return false;
        }
    }
    if (body.size() + kept > body.capacity()) {
        const std::size_t capacity =
            next_body_capacity(body.capacity(), body.size() + kept, claimed, options.max_body);
        if (options.grow != nullptr && *options.grow && !(*options.grow)(capacity)) {
            over_budget = true;
            return false;
        }
        body.reserve(capacity);
    }
    body.append(data, kept);
    // For a cut body with max_body 100 and 90 bytes held, a block of 20 adds 10 and ends the
    // transfer. A block that fills the body exactly lets it go on.
    return n <= room;
}

namespace {

template <typename Step> size_t guarded(ReplyReader* reader, size_t n, Step step) noexcept {
    try {
        return step() ? n : 0;
    } catch (...) {
        reader->failed = true;
        return 0;
    }
}

} // namespace

size_t on_reply_header(char* data, size_t size, size_t count, void* user) {
    auto* reader = static_cast<ReplyReader*>(user);
    const size_t n = size * count;
    return guarded(reader, n, [&] { return reader->header_line(std::string_view(data, n)); });
}

size_t on_reply_body(char* data, size_t size, size_t count, void* user) {
    auto* reader = static_cast<ReplyReader*>(user);
    const size_t n = size * count;
    return guarded(reader, n, [&] { return reader->body_bytes(data, n); });
}

std::size_t next_body_capacity(std::size_t capacity, std::size_t needed,
                               std::optional<unsigned long long> claimed, std::size_t max_body) {
    std::size_t ceiling = max_body;
    if (claimed && *claimed < ceiling) {
        // The claim is below max_body here, so the cast loses nothing. A body that outgrows its
        // claim lifts the ceiling to what it needs.
        ceiling = std::max(needed, static_cast<std::size_t>(*claimed));
    }
    // Comparing with half the ceiling keeps the doubling from overflowing. From 16 KiB with 20 KiB
    // needed, the result is 32 KiB under a large ceiling, but 24 KiB when that is the claimed
    // length.
    const std::size_t doubled = capacity > ceiling / 2 ? ceiling : capacity * 2;
    // The ceiling also beats the first block: a claimed 5 KiB body gets 5 KiB, not 16.
    return std::min(std::max({needed, doubled, kFirstBodyBlock}), std::max(ceiling, needed));
}

} // namespace platform::http_client
