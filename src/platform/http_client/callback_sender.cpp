#include "platform/http_client/callback_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/http_client/curl_handles.h"
#include "platform/http_client/http_client.h"
#include "platform/http_client/url_text.h"

namespace platform::http_client {

namespace {

using Clock = std::chrono::steady_clock;
using MultiHandle = CHandle<CURLM, curl_multi_cleanup>;

// Of a redirect's body, only this much is read (and dropped); beyond it the connection is given
// up instead.
constexpr std::size_t kMaxSkippedRedirectBody = 64 * 1024;
// The longest the loop sleeps when nothing happens.
constexpr std::chrono::milliseconds kIdleWait{1000};

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_name(std::string_view line, std::size_t colon, std::string_view name) {
    return colon == name.size() && ascii_lower(line.substr(0, colon)) == name;
}

// One request's reply as curl hands it over: the header lines of every response (interim 1xx
// ones included), then the body of the last.
struct ReplyReader {
    std::size_t max_body = 0;
    long status = 0;
    std::string location;
    bool head_done = false;
    bool redirect = false; // the head named a redirect to follow; its body is dropped
    std::string body;
    std::size_t skipped = 0;

    bool header_line(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            status = 0;
            location.clear();
            head_done = false;
            const std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                const std::string_view code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), status);
            }
            return true;
        }
        if (head_done) {
            return true; // trailers of a chunked body
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            // The end of a head; an interim response's is followed by the real one.
            head_done = status >= 200;
            redirect = head_done && is_redirect_status(status) && !location.empty();
            return true;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && is_name(line, colon, "location")) {
            location = std::string(trim_blanks(line.substr(colon + 1)));
        }
        return true;
    }

    bool body_bytes(const char* data, std::size_t n) {
        if (redirect) {
            skipped += n;
            return skipped <= kMaxSkippedRedirectBody;
        }
        const std::size_t room = max_body - body.size();
        body.append(data, std::min(n, room));
        return n <= room;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    return static_cast<ReplyReader*>(user)->header_line(std::string_view(data, n)) ? n : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    return static_cast<ReplyReader*>(user)->body_bytes(data, n) ? n : 0;
}

struct Job {
    std::string url;
    std::string body;
    CallbackSender::Done done;
};

// One POST under way, through its redirects. Owned by the loop; curl holds a pointer to it.
struct Transfer {
    Job job;
    Clock::time_point deadline;
    int requests = 0;   // sent so far, the current one included
    std::string url;    // of the current request
    bool post = true;   // false once a redirect turned it into a GET
    std::string origin; // of the current request, while it counts towards its host
    EasyHandle easy;
    HeaderList headers;
    ReplyReader reader;
    char error[CURL_ERROR_SIZE] = {};
};

PostOutcome no_reply(const std::string& url, std::string_view reason) {
    return PostOutcome{PostOutcome::Kind::NoReply,
                       fmt::format("Post \"{}\": {}", url_for_log(url), reason),
                       0,
                       {}};
}

} // namespace

struct CallbackSender::Impl {
    explicit Impl(const CallbackSenderOptions& o) : options(o), multi(curl_multi_init()) {
        if (!multi) {
            throw std::bad_alloc();
        }
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS,
                          static_cast<long>(options.max_idle_connections));
        // Open connections, busy and idle, never outnumber the POSTs that may be under way: a
        // new one closes the oldest idle one instead.
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                          static_cast<long>(std::max<std::size_t>(options.max_in_flight, 1)));
        loop = std::thread([this] { run(); });
    }

    // The event loop: starts waiting POSTs while there is room, drives the transfers, and ends
    // them; exits once stopped and drained, or when the stop's grace has run out.
    void run() {
        for (;;) {
            std::vector<Job> starting;
            bool stopping = false;
            bool drained = false;
            Clock::time_point stop_at;
            {
                std::lock_guard lock(mutex);
                stopping = stop_requested;
                stop_at = stop_deadline;
                while (!waiting.empty() &&
                       transfers.size() + starting.size() < options.max_in_flight) {
                    starting.push_back(std::move(waiting.front()));
                    waiting.pop_front();
                }
                drained = waiting.empty() && starting.empty() && transfers.empty();
            }
            if (stopping && (drained || Clock::now() >= stop_at)) {
                abandon(std::move(starting));
                return;
            }
            for (Job& job : starting) {
                begin(std::move(job));
            }
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            collect_done();
            if (stopping && transfers.empty()) {
                continue; // maybe drained: the check above decides without waiting
            }
            auto wait = kIdleWait;
            if (stopping) {
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                          std::max(stop_at - Clock::now(), Clock::duration{})));
            }
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    void begin(Job job) {
        auto transfer = std::make_unique<Transfer>();
        transfer->url = job.url;
        transfer->job = std::move(job);
        transfer->deadline = Clock::now() + options.time_limit;
        in_flight.fetch_add(1);
        Transfer* t = transfer.get();
        transfers.emplace(t, std::move(transfer));
        send(*t);
    }

    // Sends the transfer's current request, or ends it when that cannot be done.
    void send(Transfer& t) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - Clock::now());
        if (left.count() <= 0) {
            return finish(t, no_reply(t.url, fmt::format("timed out after {} ms",
                                                         options.time_limit.count())));
        }
        auto parts = parse_url(t.url);
        if (!parts) {
            return finish(t, no_reply(t.url, parts.error().message));
        }
        if (parts->scheme != "http" && parts->scheme != "https") {
            return finish(t, no_reply(t.url, fmt::format("unsupported protocol scheme \"{}\"",
                                                         parts->scheme)));
        }
        t.easy.reset(curl_easy_init());
        t.headers.reset();
        const bool listed = !t.post || (append_line(t.headers, "Content-Type: application/json") &&
                                        append_line(t.headers, "Expect:"));
        if (!t.easy || !listed) {
            return finish(t, no_reply(t.url, "out of memory"));
        }
        t.reader = ReplyReader{};
        t.reader.max_body = options.max_reply_bytes;
        t.error[0] = '\0';
        ++t.requests;
        t.origin = parts->origin();
        // Connections beyond the host's share of idle ones are closed after their request.
        const bool keep = hosts[t.origin]++ < options.max_idle_per_host;

        CURL* h = t.easy.get();
        curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(h, CURLOPT_URL, t.url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, keep ? 0L : 1L);
        if (t.post) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t.job.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, t.job.body.c_str());
        } else {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.headers.get());
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t.reader);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t.reader);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
        if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
            release(t);
            finish(t, no_reply(t.url, "cannot start the transfer"));
        }
    }

    // Ends the current request of every transfer curl reports done, and the transfer with it
    // unless a redirect is to be followed.
    void collect_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
            if (msg->msg != CURLMSG_DONE) {
                continue;
            }
            Transfer* t = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
            const CURLcode rc = msg->data.result;
            release(*t);
            after_request(*t, rc);
        }
    }

    // Takes the current request's handle off the multi handle (its connection stays in the
    // cache when it may be reused) and stops counting it towards its host.
    void release(Transfer& t) {
        if (t.easy) {
            curl_multi_remove_handle(multi.get(), t.easy.get());
            t.easy.reset();
        }
        t.headers.reset();
        if (!t.origin.empty()) {
            if (auto it = hosts.find(t.origin); it != hosts.end() && --it->second == 0) {
                hosts.erase(it);
            }
            t.origin.clear();
        }
    }

    void after_request(Transfer& t, CURLcode rc) {
        ReplyReader& r = t.reader;
        if (!r.head_done) {
            return finish(t,
                          no_reply(t.url, t.error[0] != '\0' ? t.error : curl_easy_strerror(rc)));
        }
        if (!r.redirect) {
            // A reply whose body was cut short is still the reply, as far as it came.
            return finish(t,
                          PostOutcome{PostOutcome::Kind::Reply, {}, r.status, std::move(r.body)});
        }
        auto next = resolve_location(t.url, r.location);
        if (!next) {
            return finish(
                t, PostOutcome{PostOutcome::Kind::FailedWithReply,
                               fmt::format("Post \"{}\": failed to parse Location "
                                           "header \"{}\": {}",
                                           url_for_log(t.url), r.location, next.error().message),
                               r.status,
                               {}});
        }
        if (t.requests >= options.max_requests) {
            return finish(t, PostOutcome{PostOutcome::Kind::FailedWithReply,
                                         fmt::format("Post \"{}\": stopped after {} redirects",
                                                     url_for_log(*next), options.max_requests),
                                         r.status,
                                         {}});
        }
        if (r.status == 301 || r.status == 302 || r.status == 303) {
            t.post = false;
        }
        t.url = std::move(*next);
        send(t);
    }

    void finish(Transfer& t, PostOutcome outcome) {
        release(t);
        auto owned = transfers.extract(&t);
        in_flight.fetch_sub(1);
        {
            std::lock_guard lock(mutex);
            held_bytes -= held_by(t.job);
        }
        if (t.job.done) {
            try {
                t.job.done(outcome);
            } catch (...) {
                // A failing report must not end the loop that serves every other POST.
            }
        }
    }

    void abandon(std::vector<Job> starting) {
        std::size_t count = starting.size();
        for (auto& [handle, transfer] : transfers) {
            release(*transfer);
            ++count;
        }
        transfers.clear();
        in_flight.store(0);
        std::lock_guard lock(mutex);
        count += waiting.size();
        waiting.clear();
        held_bytes = 0;
        abandoned = count;
    }

    static std::size_t held_by(const Job& job) { return job.url.size() + job.body.size(); }

    const CallbackSenderOptions options;
    MultiHandle multi;

    // Shared with callers.
    mutable std::mutex mutex;
    std::deque<Job> waiting;
    std::size_t held_bytes = 0;
    bool stop_requested = false;
    Clock::time_point stop_deadline;
    std::atomic<std::size_t> in_flight{0};

    // The loop's own.
    std::map<Transfer*, std::unique_ptr<Transfer>> transfers;
    std::map<std::string, std::size_t> hosts; // requests under way to each origin

    std::thread loop;
    std::once_flag stopped;
    std::size_t abandoned = 0; // written by the loop before it ends
};

CallbackSender::CallbackSender(const CallbackSenderOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

CallbackSender::~CallbackSender() {
    stop(std::chrono::milliseconds(0));
}

bool CallbackSender::post(std::string url, std::string body, Done done) {
    Job job{std::move(url), std::move(body), std::move(done)};
    const std::size_t held = Impl::held_by(job);
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stop_requested || impl_->waiting.size() >= impl_->options.max_waiting ||
            held > impl_->options.max_held_bytes -
                       std::min(impl_->held_bytes, impl_->options.max_held_bytes)) {
            return false;
        }
        impl_->held_bytes += held;
        impl_->waiting.push_back(std::move(job));
    }
    curl_multi_wakeup(impl_->multi.get());
    return true;
}

std::size_t CallbackSender::stop(std::chrono::milliseconds grace) {
    std::call_once(impl_->stopped, [&] {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stop_requested = true;
            impl_->stop_deadline = Clock::now() + grace;
        }
        curl_multi_wakeup(impl_->multi.get());
        impl_->loop.join();
    });
    return impl_->abandoned;
}

CallbackSender::Counts CallbackSender::counts() const {
    std::lock_guard lock(impl_->mutex);
    return Counts{impl_->waiting.size(), impl_->in_flight.load()};
}

} // namespace platform::http_client
