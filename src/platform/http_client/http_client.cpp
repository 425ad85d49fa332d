/*
 * Sends HTTP requests through pooled curl handles and reports failures as Errors. Client::get and
 * Client::perform fill an ExchangeSpec and pass it to Impl::send, which parses the URL, chooses
 * the proxy, leases a handle for that route and runs exchange(). get() repeats this for each
 * redirect step under one deadline and one per-origin slot, while perform() sends a single
 * request. The share, the handle pool and the receive buffers belong to the Client and serve all
 * its requests.
 */
#include "platform/http_client/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/http_client/exchange.h"
#include "platform/http_client/handle_pool.h"
#include "platform/http_client/proxy_env.h"
#include "platform/http_client/reply_reader.h"
#include "platform/http_client/shared_caches.h"
#include "platform/http_client/url_text.h"

namespace platform::http_client {

namespace {

// "Get", "Put", "Delete": how an error names the request's method.
std::string method_word(std::string_view method) {
    std::string word = ascii_lower(method);
    if (!word.empty() && word.front() >= 'a' && word.front() <= 'z') {
        word.front() = static_cast<char>(word.front() - 'a' + 'A');
    }
    return word;
}

// The error of a request that gave no usable reply. curl's own texts do not quote the URL, but a
// quoted query would be taken out all the same: it must never reach a log.
Error no_reply(std::string_view method, std::string_view url, std::string reason, int code,
               ErrorKind kind = ErrorKind::no_reply) {
    if (const std::string_view query = query_of(url); !query.empty()) {
        const std::string quoted = "?" + std::string(query);
        // Repeats until no copy is left, since the reason may quote the query more than once. Each
        // pass shortens the text, so the loop ends.
        for (std::size_t at; (at = reason.find(quoted)) != std::string::npos;) {
            reason.erase(at, quoted.size());
        }
    }
    return Error(fmt::format("{} \"{}\": {}", method_word(method), url_for_log(url), reason), kind,
                 code);
}

// Where a request's connection leads: the proxy, if any, and the origin.
std::string place_of(const UrlParts& parts, const ProxyChoice& proxy) {
    // This is the key for pooled handles. The proxy is part of it because an idle connection
    // through a proxy cannot serve a direct request to the same origin.
    return proxy.proxy.empty() ? parts.origin() : proxy.proxy + " " + parts.origin();
}

} // namespace

// Requests under way per origin, for GetOptions::max_per_origin.
class OriginCounts {
public:
    // The test and the increment happen under one lock, so two threads cannot both take the last
    // slot. With a cap of 2, the third request is refused until one of the others gives its slot
    // back.
    bool take(const std::string& origin, std::size_t cap) {
        std::lock_guard lock(mutex_);
        std::size_t& count = counts_[origin];
        if (count >= cap) {
            // The lookup above creates a missing entry. With a cap of 0 it would stay behind at
            // zero, so it is removed again.
            if (count == 0) {
                counts_.erase(origin);
            }
            return false;
        }
        ++count;
        return true;
    }
    void give_back(const std::string& origin) {
        std::lock_guard lock(mutex_);
        // An origin's entry goes away with its last request, which keeps the map to origins in
        // use.
        if (auto it = counts_.find(origin); it != counts_.end() && --it->second == 0) {
            counts_.erase(it);
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> counts_;
};

void global_init() {
    // Without this call the first curl_easy_init would do the set-up itself, perhaps from several
    // threads at once, so it belongs before any thread sends a request.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

struct Client::Impl {
    // Members are initialised in the order of their declaration, so `caches` already exists when
    // the pool is given its share.
    explicit Impl(const Options& options) : pool(caches.get(), options.max_idle_connections) {}

    // One request to `url` with everything but the URL from `spec`.
    Result<ExchangeOutcome> send(std::string_view url, ExchangeSpec& spec) {
        auto parts = parse_url(url);
        if (!parts) {
            return tl::unexpected(
                no_reply(spec.method, url, parts.error().message, parts.error().code));
        }
        // Refused before a handle is leased. It also applies to each redirect step, since every
        // step comes through here.
        if (parts->scheme != "http" && parts->scheme != "https") {
            return tl::unexpected(no_reply(
                spec.method, url, fmt::format("unsupported protocol scheme \"{}\"", parts->scheme),
                CURLE_UNSUPPORTED_PROTOCOL));
        }
        // get() passes the same spec for each step, so the URL and the proxy are replaced every
        // time; a redirect to another host may need another proxy.
        spec.url = std::string(url);
        spec.proxy = choose_proxy(*parts, env);
        // The lease lasts until this function returns. By then exchange() has reset the handle, so
        // it goes back to the pool with its connection but without this request's options.
        Lease lease(pool, place_of(*parts, spec.proxy));
        if (lease.get() == nullptr) {
            return tl::unexpected(
                no_reply(spec.method, url, "cannot create a curl handle", CURLE_OUT_OF_MEMORY));
        }
        ExchangeOutcome outcome = exchange(lease.get(), spec);
        if (outcome.code != CURLE_OK) {
            return tl::unexpected(
                no_reply(spec.method, url, std::move(outcome.error), outcome.code, outcome.kind));
        }
        return outcome;
    }

    OriginCounts under_way;
    // Declared before the pool: every handle must be gone before the share is cleaned up.
    SharedCaches caches;
    HandlePool pool;
    EnvLookup env = process_env();
    ReceiveBuffers buffers;
};

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : impl_(std::make_unique<Impl>(options)) {}

// Defined here because deleting the Impl needs its complete type.
Client::~Client() = default;

Result<Reply> Client::get(std::string_view url, const GetOptions& options) const {
    ExchangeSpec spec;
    spec.method = "GET";
    spec.limits = options.limits;
    spec.decode_gzip = options.decode_gzip;
    spec.report_redirects = true;
    spec.headers_only = options.headers_only;
    spec.buffers = options.pooled_body ? &impl_->buffers : nullptr;

    using Clock = std::chrono::steady_clock;
    const bool bounded = options.time_limit.count() > 0;
    const Clock::time_point deadline = Clock::now() + options.time_limit;
    std::string current(url);
    std::string first_origin;
    if (options.same_origin_only || options.max_per_origin > 0) {
        auto first = parse_url(url);
        // A URL that does not parse leaves the origin empty; send() parses it again and reports
        // the error.
        first_origin = first ? first->origin() : std::string();
    }
    if (options.max_per_origin > 0) {
        if (!impl_->under_way.take(first_origin, options.max_per_origin)) {
            return tl::unexpected(no_reply("GET", current,
                                           fmt::format("{} requests to {} are under way already",
                                                       options.max_per_origin, first_origin),
                                           0, ErrorKind::busy));
        }
    }
    // Built only after a slot was taken, so a refused request gives nothing back. The slot stays
    // with the first origin through all redirects and is freed on every return below.
    struct GiveBack {
        Impl* impl;
        const std::string* origin;
        ~GiveBack() {
            if (impl != nullptr) {
                impl->under_way.give_back(*origin);
            }
        }
    } const give_back{options.max_per_origin > 0 ? impl_.get() : nullptr, &first_origin};
    spec.cancelled = &options.cancelled;
    spec.grow_body = &options.grow_body;
    // Up to kMaxRedirects redirects are followed: one request more than that.
    const redirects::Policy policy{.max_requests = kMaxRedirects + 1,
                                   .keep_origin = options.same_origin_only
                                                      ? std::string_view(first_origin)
                                                      : std::string_view()};
    for (int requests = 1;; ++requests) {
        // curl asks for cancellation only during a transfer; this check covers the time before the
        // first request and between redirect steps.
        if (options.cancelled && options.cancelled()) {
            return tl::unexpected(no_reply("GET", current, "cancelled: the caller has gone",
                                           CURLE_ABORTED_BY_CALLBACK));
        }
        if (bounded) {
            // Each request of the chain gets what is left of the limit.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            // Rounding up turns 0.3 ms left into 1 ms. Rounding down would give 0, which
            // exchange() takes as no limit at all, so 0 or less must end here. With a limit of
            // 1000 ms and 400 ms spent on the first request, the second gets 600 ms.
            if (left.count() <= 0) {
                return tl::unexpected(
                    no_reply("GET", current,
                             fmt::format("timed out after {} ms", options.time_limit.count()),
                             CURLE_OPERATION_TIMEDOUT));
            }
            spec.time_limit = left;
        }
        auto outcome = impl_->send(current, spec);
        if (!outcome) {
            return tl::unexpected(outcome.error());
        }
        // No location means a final reply, whatever its status: a 404 is returned as a Reply, not
        // as an Error.
        if (outcome->location.empty()) {
            return Reply{outcome->status, std::move(outcome->body),
                         std::move(outcome->content_type), url_for_log(current), current};
        }
        auto step =
            redirects::follow(current, outcome->status, outcome->location, requests, policy);
        switch (step.verdict) {
        case redirects::Step::Verdict::bad_location:
            return tl::unexpected(no_reply("GET", current, step.error.message, step.error.code));
        case redirects::Step::Verdict::too_many:
            return tl::unexpected(no_reply("GET", current,
                                           fmt::format("stopped after {} redirects", kMaxRedirects),
                                           CURLE_TOO_MANY_REDIRECTS));
        case redirects::Step::Verdict::leaves_origin:
            return tl::unexpected(no_reply("GET", current,
                                           fmt::format("redirect to \"{}\" refused: it leaves {}",
                                                       url_for_log(step.next), first_origin),
                                           CURLE_UNSUPPORTED_PROTOCOL));
        case redirects::Step::Verdict::follow:
            break;
        }
        current = std::move(step.next);
    }
}

// Sends exactly one request. Redirects are not followed here, and neither a time limit nor a
// cancellation check is set; only the request's own limits apply.
Result<Reply> Client::perform(const Request& request) const {
    ExchangeSpec spec;
    spec.method = request.method;
    spec.headers = &request.headers;
    spec.body = request.body;
    // An empty PUT or POST still states a body of length 0, while a DELETE, say, sends a body only
    // when it has one.
    spec.send_body = request.method == "PUT" || request.method == "POST" || !request.body.empty();
    spec.limits = request.limits;
    auto outcome = impl_->send(request.url, spec);
    if (!outcome) {
        return tl::unexpected(outcome.error());
    }
    return Reply{outcome->status, std::move(outcome->body), std::move(outcome->content_type),
                 url_for_log(request.url), request.url};
}

ReceiveBuffers& Client::receive_buffers() const {
    return impl_->buffers;
}

std::size_t Client::idle_connections() const {
    return impl_->pool.idle();
}

Client& general() {
    // Never deleted, so code that runs while the process shuts down can still use it. The language
    // makes the first call's initialisation thread-safe.
    static auto* const client = new Client();
    return *client;
}

bool is_busy(const Error& error) {
    return error.is(ErrorKind::busy);
}

// True for failures to resolve, connect or keep the stream going, where the same request may
// succeed later. A cancelled request, an oversized body or too many redirects give false, and so
// does a busy error, which is_busy() reports instead.
bool is_transient(const Error& error) {
    if (!error.is(ErrorKind::no_reply)) {
        return false;
    }
    switch (static_cast<CURLcode>(error.code)) {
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

} // namespace platform::http_client
