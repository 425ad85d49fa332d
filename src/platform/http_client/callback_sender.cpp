#include "platform/http_client/callback_sender.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/http_client/callback_transfer.h"
#include "platform/http_client/connection_gate.h"
#include "platform/http_client/curl_handles.h"
#include "platform/http_client/easy_setup.h"
#include "platform/http_client/http_client.h"
#include "platform/http_client/reply_reader.h"
#include "platform/http_client/url_text.h"

namespace platform::http_client {

namespace {

using callback::Clock;
using callback::Job;
using callback::Transfer;
using MultiHandle = CHandle<CURLM, curl_multi_cleanup>;

// The longest the loop sleeps when nothing happens, and when callbacks wait for a connection.
constexpr std::chrono::milliseconds kIdleWait{1000};
constexpr std::chrono::milliseconds kGateWait{100};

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
        // Open connections, busy and idle, never outnumber the POSTs that may be under way: a
        // new one closes the oldest idle one instead.
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS,
                          static_cast<long>(std::max<std::size_t>(options.max_in_flight, 1)));
        loop = std::thread([this] { run(); });
    }

    // The connections' sockets are closed through the gate: before it goes.
    ~Impl() { multi.reset(); }

    // The event loop: starts waiting POSTs while there is room, drives the transfers, and ends
    // them; exits once stopped and drained, or when the stop's grace has run out.
    void run() {
        for (;;) {
            bool stopping = false;
            Clock::time_point stop_at;
            bool drained = false;
            {
                std::lock_guard lock(mutex);
                stopping = stop_requested;
                stop_at = stop_deadline;
                drained = waiting.empty() && transfers.empty();
            }
            if (stopping && (drained || Clock::now() >= stop_at)) {
                abandon();
                return;
            }
            while (auto job = next_job()) {
                begin(std::move(*job));
            }
            trim_idle_connections();
            int running = 0;
            curl_multi_perform(multi.get(), &running);
            collect_done();
            if (stopping && transfers.empty()) {
                continue; // maybe drained: the check above decides without waiting
            }
            auto wait = kIdleWait;
            if (const auto start = head_start(); start) {
                // Woken sooner by a connection coming free or made; rechecked in case none is.
                wait = std::min(kGateWait, std::chrono::ceil<std::chrono::milliseconds>(
                                               std::max(*start - Clock::now(), Clock::duration{})));
            }
            if (stopping) {
                wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(
                                          std::max(stop_at - Clock::now(), Clock::duration{})));
            }
            curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
    }

    // When the first waiting POST may start, if there is one and room for it. Callers hold the
    // mutex.
    std::optional<Clock::time_point> head_start_locked() {
        if (waiting.empty() || transfers.size() >= options.max_in_flight) {
            return std::nullopt;
        }
        const auto now = Clock::now();
        if (!head_since) {
            head_since = now;
        }
        const std::string& origin = waiting.front().origin;
        return origin.empty() ? now : gate.start_at(origin, *head_since, now);
    }

    std::optional<Clock::time_point> head_start() {
        std::lock_guard lock(mutex);
        return head_start_locked();
    }

    std::optional<Job> next_job() {
        std::lock_guard lock(mutex);
        const auto start = head_start_locked();
        if (!start || *start > Clock::now()) {
            return std::nullopt;
        }
        Job job = std::move(waiting.front());
        waiting.pop_front();
        head_since.reset();
        return job;
    }

    // curl closes the oldest idle connection whenever one comes back from a request while more
    // than CURLMOPT_MAXCONNECTS are open, busy or idle. With that set to the requests under way
    // plus the idle allowance less one, a returning connection leaves at most the allowance
    // idle (one more for each further request ending in the same step), while busy connections
    // are never counted against it: a steady load of any concurrency keeps its connections.
    void trim_idle_connections() {
        const std::size_t allowance = std::max<std::size_t>(
            1, std::min(options.max_idle_per_host, options.max_idle_connections));
        curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS,
                          static_cast<long>(transfers.size() + allowance - 1));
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
        t.origin = parts->origin();
        gate.waits(t.origin);
        t.connection = Transfer::Connection::Waiting;
        t.gate = &gate;
        // A reply body over the bound is still the reply, cut there.
        t.reader =
            ReplyReader({.max_body = options.max_reply_bytes, .overflow = BodyOverflow::Cut});
        t.error[0] = '\0';
        ++t.requests;

        CURL* h = t.easy.get();
        // Callbacks go straight to their peer (no proxy), bounded by the time left of the
        // whole POST alone; the multi handle keeps the connections.
        configure_easy(h, {.url = &t.url,
                           .method = t.post ? "POST" : "GET",
                           .body = t.job.body,
                           .send_body = t.post,
                           .headers = t.headers.get(),
                           .reader = &t.reader,
                           .error_buffer = t.error,
                           .connect_timeout = {},
                           .stall_time = {},
                           .time_limit = left,
                           .proxy = {},
                           .decode_gzip = false,
                           .single_connection = false});
        curl_easy_setopt(h, CURLOPT_PRIVATE, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, callback::on_connection);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, callback::on_open_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, callback::on_close_socket);
        curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &gate);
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

    // Takes the current request's handle off the multi handle; its connection stays in the
    // cache when it may be reused.
    void release(Transfer& t) {
        if (t.easy) {
            curl_multi_remove_handle(multi.get(), t.easy.get());
            t.easy.reset();
        }
        t.headers.reset();
        if (t.connection != Transfer::Connection::None) {
            gate.ended(t.origin, t.connection == Transfer::Connection::Busy);
            t.connection = Transfer::Connection::None;
        }
    }

    void after_request(Transfer& t, CURLcode rc) {
        ReplyReader& r = t.reader;
        if (r.failed) {
            return finish(t, no_reply(t.url, "out of memory while reading the reply"));
        }
        if (!r.headers_done || r.status < 200) {
            return finish(t,
                          no_reply(t.url, t.error[0] != '\0' ? t.error : curl_easy_strerror(rc)));
        }
        if (!r.redirect) {
            // A reply whose body was cut short is still the reply, as far as it came.
            return finish(t,
                          PostOutcome{PostOutcome::Kind::Reply, {}, r.status, std::move(r.body)});
        }
        auto step = redirects::follow(t.url, r.status, r.location, t.requests,
                                      {.max_requests = options.max_requests, .keep_origin = {}});
        if (step.verdict == redirects::Step::Verdict::bad_location) {
            return finish(
                t, PostOutcome{PostOutcome::Kind::FailedWithReply,
                               fmt::format("Post \"{}\": failed to parse Location "
                                           "header \"{}\": {}",
                                           url_for_log(t.url), r.location, step.error.message),
                               r.status,
                               {}});
        }
        if (step.verdict == redirects::Step::Verdict::too_many) {
            return finish(t, PostOutcome{PostOutcome::Kind::FailedWithReply,
                                         fmt::format("Post \"{}\": stopped after {} redirects",
                                                     url_for_log(step.next), options.max_requests),
                                         r.status,
                                         {}});
        }
        if (step.as_get) {
            t.post = false;
        }
        t.url = std::move(step.next);
        send(t);
    }

    void finish(Transfer& t, const PostOutcome& outcome) {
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

    void abandon() {
        std::size_t count = 0;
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
    std::optional<Clock::time_point> head_since; // when the first waiting POST became first
    bool stop_requested = false;
    Clock::time_point stop_deadline;
    std::atomic<std::size_t> in_flight{0};

    // The loop's own.
    std::map<Transfer*, std::unique_ptr<Transfer>> transfers;
    ConnectionGate gate;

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
    Job job{std::move(url), std::move(body), std::move(done), {}};
    if (auto parts = parse_url(job.url)) {
        job.origin = parts->origin();
    }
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
