/*
 * Keeps a JetStream connection up in the background and moves messages over it. Client::connect
 * builds the options and tries once, then a dialer thread takes over whenever the library has
 * closed the connection for good. Library callbacks, the dialer and the destructor meet in one
 * CallbackState under its mutex, while calls on the client hold link_mutex shared so that the
 * dialer cannot swap the connection under them. pull_consumer and reader return a PullConsumer,
 * whose fetch turns library messages into Message objects that own them. The API time limit
 * travels along that path and ends up bounding Message::ack.
 */
#include "platform/nats/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/nats/handles.h"

namespace platform::nats {

namespace {

// jsErrCode has no enumerator for "none".
constexpr jsErrCode kNoJsError = static_cast<jsErrCode>(0);

// The C client's text for a status, with the detail of its last error on this thread.
std::string status_text(std::string_view operation, natsStatus s, jsErrCode js_error = kNoJsError) {
    std::string text = fmt::format("{}: {}", operation, natsStatus_GetText(s));
    // The detail is left out when it only repeats the status text, so a plain timeout reads
    // "fetch: Timeout" and not "fetch: Timeout (Timeout)".
    if (const char* detail = nats_GetLastError(nullptr);
        detail != nullptr && *detail != '\0' && std::string_view(detail) != natsStatus_GetText(s)) {
        text += fmt::format(" ({})", detail);
    }
    if (js_error != 0) {
        text += fmt::format(" [JetStream error {}]", static_cast<int>(js_error));
    }
    return text;
}

// Keeps the numeric status as the error's code, so a caller can tell a timeout from a lost
// connection without parsing the text.
tl::unexpected<Error> failure(std::string_view operation, natsStatus s,
                              jsErrCode js_error = kNoJsError) {
    return fail(ErrorKind::no_reply, status_text(operation, s, js_error), static_cast<int>(s));
}

// Converts millisecond settings to the nanoseconds that JetStream configurations use: an ack wait
// of 120000 ms becomes 120,000,000,000. The product fits a signed 64-bit integer up to about
// 9.2e12 ms, roughly 292 years.
constexpr std::int64_t kNanosPerMilli = 1'000'000;

} // namespace

// ---- Message ----

struct Message::Impl {
    MsgHandle msg;
    std::uint64_t sequence = 0;
    // Stays 1 when the metadata of a message cannot be read, so such a message looks like a first
    // delivery and not like a repeated one.
    std::uint64_t deliveries = 1;
    std::chrono::milliseconds confirm_wait{5000};
};

// The special members are defined here and not in the header because unique_ptr needs the complete
// Impl to destroy it.
Message::Message() = default;
Message::Message(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

// The view points into the library's message and copies nothing. It stays valid while a Message
// owns that message, even after a move to another Message, and ends when the owner is destroyed or
// assigned over. An empty or moved-from Message gives an empty view.
std::string_view Message::data() const {
    if (!impl_ || !impl_->msg) {
        return {};
    }
    const char* bytes = natsMsg_GetData(impl_->msg.get());
    const int size = natsMsg_GetDataLength(impl_->msg.get());
    return bytes == nullptr || size <= 0 ? std::string_view()
                                         : std::string_view(bytes, static_cast<std::size_t>(size));
}

// Returns 0 for a Message that holds nothing, and also when fetch could not read the metadata.
std::uint64_t Message::stream_sequence() const {
    return impl_ ? impl_->sequence : 0;
}

std::uint64_t Message::deliveries() const {
    return impl_ ? impl_->deliveries : 0;
}

namespace {

// Shared path of all the acknowledgement calls: it refuses an empty or moved-from Message before
// the library sees it, runs the given call on the raw message, and turns a status other than
// NATS_OK into an Error named after the operation.
template <class Fn>
Status reply(const std::unique_ptr<Message::Impl>& impl, std::string_view what, Fn fn) {
    if (!impl || !impl->msg) {
        return fail(fmt::format("{}: no message", what));
    }
    if (natsStatus s = fn(impl->msg.get()); s != NATS_OK) {
        return failure(what, s);
    }
    return {};
}

} // namespace

// Uses the synchronous form, which blocks until the server confirms or confirm_wait has passed.
// The other replies below ask for no confirmation, so their success does not prove that the server
// has received them.
Status Message::ack() {
    return reply(impl_, "ack", [this](natsMsg* m) {
        jsOptions options;
        jsOptions_Init(&options);
        options.Wait = impl_->confirm_wait.count();
        return natsMsg_AckSync(m, &options, nullptr);
    });
}

Status Message::nak() {
    return reply(impl_, "nak", [](natsMsg* m) { return natsMsg_Nak(m, nullptr); });
}

Status Message::nak_after(std::chrono::milliseconds delay) {
    return reply(impl_, "nak", [delay](natsMsg* m) {
        return natsMsg_NakWithDelay(m, static_cast<int64_t>(delay.count()), nullptr);
    });
}

Status Message::in_progress() {
    return reply(impl_, "in progress", [](natsMsg* m) { return natsMsg_InProgress(m, nullptr); });
}

Status Message::term() {
    return reply(impl_, "term", [](natsMsg* m) { return natsMsg_Term(m, nullptr); });
}

// ---- PullConsumer ----

struct PullConsumer::Impl {
    SubscriptionHandle subscription;
    // Copied into each fetched Message, because a Message can outlive the consumer it came from
    // and still needs a limit for its ack.
    std::chrono::milliseconds confirm_wait{5000};
};

PullConsumer::PullConsumer() = default;
PullConsumer::PullConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PullConsumer::PullConsumer(PullConsumer&&) noexcept = default;
PullConsumer& PullConsumer::operator=(PullConsumer&&) noexcept = default;
PullConsumer::~PullConsumer() = default;

// Asks for at least one message, so a batch of 0 or less acts as 1. Each message is moved out of
// the library's list into a Message of its own; the result is then chosen from both the status and
// what arrived.
Result<std::vector<Message>> PullConsumer::fetch(int batch, std::chrono::milliseconds wait) {
    if (!impl_ || !impl_->subscription) {
        return fail("fetch: no subscription");
    }
    natsMsgList list{};
    jsErrCode js_error = kNoJsError;
    const natsStatus s = natsSubscription_Fetch(&list, impl_->subscription.get(),
                                                std::max(batch, 1), wait.count(), &js_error);
    // The list owns what it holds until each message is taken out of it.
    struct ListOwner {
        // Holds a reference, so the destructor sees the list as the loop has left it. If an
        // allocation throws halfway, the messages not yet taken are still freed.
        natsMsgList& list;
        ~ListOwner() { natsMsgList_Destroy(&list); }
    } owner{list};
    std::vector<Message> messages;
    for (int i = 0; i < list.Count; ++i) {
        auto impl = std::make_unique<Message::Impl>();
        impl->confirm_wait = impl_->confirm_wait;
        // The slot is set to null as ownership moves; otherwise destroying the list would free the
        // same message a second time.
        impl->msg.reset(std::exchange(list.Msgs[i], nullptr));
        jsMsgMetaData* raw = nullptr;
        // Failing to read the metadata does not lose the message: it is returned with the
        // defaults, sequence 0 and one delivery.
        if (natsMsg_GetMetaData(&raw, impl->msg.get()) == NATS_OK) {
            MetaDataHandle meta(raw);
            impl->sequence = meta->Sequence.Stream;
            impl->deliveries = meta->NumDelivered;
        }
        messages.push_back(Message(std::move(impl)));
    }
    // Messages that arrived win over an error status, since the server already counts them as
    // delivered. Three messages and a closed connection give the three messages; a timeout with
    // none gives an empty list; a closed connection with none gives the error.
    if (s == NATS_OK || (s == NATS_TIMEOUT && messages.empty()) || !messages.empty()) {
        return messages;
    }
    return failure("fetch", s, js_error);
}

// ---- Client ----

namespace {

// What the library's callbacks and the dialer reach. Lives until the last connection's closed
// callback has run (or, should that never come, until the process ends), so no callback outlives
// it.
struct CallbackState {
    // Set in connect before any callback is registered and not written afterwards, which is why
    // the handlers are read without the mutex.
    Client::Events events;
    std::chrono::milliseconds max_wait{5000};
    std::mutex mutex;
    std::condition_variable cv;
    bool closing = false; // the client is going away: no redial, no events
    bool dial = false;    // the connection is closed (or never came up): the dialer takes over
    // Raised in dial_once before each attempt, lowered there when the attempt fails and in
    // on_closed when a connection ends. The destructor waits for it to reach 0 before it frees
    // this state.
    int open_links = 0;   // connections whose closed callback has not come yet

    // Takes the mutex itself, so it must not be called by code that already holds it: std::mutex
    // is not recursive.
    bool is_closing() {
        std::lock_guard lock(mutex);
        return closing;
    }
};

// Every callback swallows what its handler throws: nothing may cross into the C library.
template <class Fn> void guarded(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) { // NOLINT(bugprone-empty-catch): a failing handler must not end the process
    }
}

// Registered for the library's own reconnections only. A connection made by natsConnection_Connect
// is reported by connect or by dial_loop instead.
void on_connected(natsConnection* /*nc*/, void* closure) {
    auto* state = static_cast<CallbackState*>(closure);
    if (!state->is_closing() && state->events.connected) {
        guarded([&] { state->events.connected(); });
    }
}

void on_disconnected(natsConnection* /*nc*/, void* closure) {
    auto* state = static_cast<CallbackState*>(closure);
    if (!state->is_closing() && state->events.disconnected) {
        guarded([&] { state->events.disconnected(); });
    }
}

// The library closes a connection when it gives up on it (a server that refuses the credentials
// twice in a row), or when the client closes it.
void on_closed(natsConnection* /*nc*/, void* closure) {
    // Runs once the library will not reconnect this connection any more, so it hands over by
    // setting `dial` and waking the dialer. The event is sent only when `dial` was still false, so
    // a link that closes while the dialer is already at work reports nothing. A handler may still
    // see two disconnections in a row, one from on_disconnected and one from here.
    auto* state = static_cast<CallbackState*>(closure);
    bool report = false;
    {
        std::lock_guard lock(state->mutex);
        --state->open_links;
        report = !state->closing && !state->dial;
        if (!state->closing) {
            state->dial = true;
        }
        state->cv.notify_all();
    }
    if (report && state->events.disconnected) {
        guarded([&] { state->events.disconnected(); });
    }
}

// 100 ms, doubling with each attempt, up to the configured longest pause.
std::chrono::milliseconds backoff(int attempts, std::chrono::milliseconds max_wait) {
    // The clamp keeps the shift within 64 bits however long an outage lasts, and treats attempts
    // below 1 as the first. With a limit of 5000 ms, attempt 1 waits 100 ms, attempt 3 waits 400,
    // attempt 6 waits 3200, and attempt 7 would wait 6400 but is cut to 5000.
    const int doublings = std::clamp(attempts - 1, 0, 16);
    const std::int64_t delay = std::int64_t{100} << doublings;
    return std::chrono::milliseconds(std::min<std::int64_t>(delay, max_wait.count()));
}

// Gives the library's own reconnection the same pauses as the dialer, so the rhythm does not
// depend on which of the two is trying.
int64_t reconnect_delay(natsConnection* /*nc*/, int attempts, void* closure) {
    const auto* state = static_cast<CallbackState*>(closure);
    return backoff(attempts, state->max_wait).count();
}

std::string joined(const std::vector<std::string>& servers) {
    std::string out;
    for (const auto& s : servers) {
        out += out.empty() ? "" : ",";
        out += s;
    }
    return out;
}

// The library's last error on this thread without its "(file.c:123): " prefix, else the
// status's text.
std::string last_error_text(natsStatus s) {
    std::string_view text = nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "";
    if (text.starts_with('(')) {
        // For "(file.c:123): Timeout" the separator is found at index 11, so 14 characters go and
        // "Timeout" is left. A text that opens with a bracket but has no separator is kept whole.
        if (const auto end = text.find("): "); end != std::string_view::npos) {
            text.remove_prefix(end + 3);
        }
    }
    return text.empty() ? std::string(natsStatus_GetText(s)) : std::string(text);
}

// Attempts that may work later: no server answered, or one refused us (credentials can change
// on either side). Anything else is a setting the library refuses.
bool worth_retrying(natsStatus s) {
    switch (s) {
    case NATS_NO_SERVER:
    case NATS_TIMEOUT:
    case NATS_IO_ERROR:
    case NATS_SSL_ERROR:
    case NATS_PROTOCOL_ERROR:
    case NATS_STALE_CONNECTION:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
    case NATS_SECURE_CONNECTION_WANTED:
    case NATS_SECURE_CONNECTION_REQUIRED:
        return true;
    default:
        return false;
    }
}

} // namespace

struct Client::Impl {
    // Declared first and so destroyed last: the options and the connection below carry a raw
    // pointer to it for their callbacks.
    std::unique_ptr<CallbackState> state;
    OptionsHandle options; // kept for the dialer's attempts
    std::vector<std::string> servers;
    std::chrono::milliseconds api_timeout{5000};
    // Guards the connection and its JetStream context, which the dialer replaces when the
    // library has closed them; users hold it shared for the length of a call.
    mutable std::shared_mutex link_mutex;
    // Replaced together with `js` under the exclusive lock, so to a caller holding the lock shared
    // both are set or both are null. publish relies on this when it tests only the connection and
    // then uses `js`.
    ConnectionHandle connection;
    JetStreamHandle js;
    std::thread dialer;

    // One connection attempt; on success the new connection replaces the old one.
    natsStatus dial_once(std::string& reason);
    void dial_loop();
};

// Called first on the thread that runs connect and later only on the dialer thread, which starts
// after that call, so two attempts never overlap. On failure `reason` is filled and the present
// connection and context stay in place.
natsStatus Client::Impl::dial_once(std::string& reason) {
    natsConnection* raw_connection = nullptr;
    {
        // Counted before connecting, because a new link may close, and its callback lower the
        // count, before natsConnection_Connect has even returned here.
        std::lock_guard lock(state->mutex);
        ++state->open_links; // the closed callback of a failed attempt does not come
    }
    natsStatus s = natsConnection_Connect(&raw_connection, options.get());
    if (s != NATS_OK) {
        // Read before the next library call, which could replace the last error kept for this
        // thread.
        reason = last_error_text(s);
        natsConnection_Destroy(raw_connection);
        std::lock_guard lock(state->mutex);
        --state->open_links;
        return s;
    }
    ConnectionHandle made(raw_connection);
    jsOptions js_options;
    jsOptions_Init(&js_options);
    // Becomes the default limit of requests made through this context, so the look-ups that pass
    // null options are bounded by api_timeout too.
    js_options.Wait = api_timeout.count();
    jsCtx* raw_js = nullptr;
    if (s = natsConnection_JetStream(&raw_js, raw_connection, &js_options); s != NATS_OK) {
        reason = status_text("nats JetStream context", s);
        // Closing an established link brings its closed callback, which lowers open_links; so,
        // unlike the branch above, nothing is subtracted here.
        natsConnection_Close(raw_connection);
        return s;
    }
    JetStreamHandle made_js(raw_js);
    ConnectionHandle old_connection;
    JetStreamHandle old_js;
    {
        // Waits until every call that holds the lock shared has returned, for example a publish
        // still waiting for its acknowledgement. The new connection was made before taking the
        // lock, so callers are held up only for the swap and not for a connection attempt.
        std::unique_lock lock(link_mutex);
        old_js = std::exchange(js, std::move(made_js));
        old_connection = std::exchange(connection, std::move(made));
    }
    {
        std::lock_guard lock(state->mutex);
        state->dial = false;
    }
    // Destroyed outside the lock: subscriptions made on it keep what they need themselves.
    old_js.reset();
    old_connection.reset();
    return NATS_OK;
}

// Sleeps until `dial` is set, pauses for the backoff, then tries once with the mutex released. A
// failed attempt leaves `dial` set, so the next round goes straight to a longer pause. The attempt
// made in connect is not counted, so the first retry comes after 100 ms.
void Client::Impl::dial_loop() {
    int attempts = 0;
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            // Bounded waits: the closing flag is looked at every second at least.
            while (!state->closing && !state->dial) {
                state->cv.wait_for(lock, std::chrono::seconds(1));
            }
            if (state->closing) {
                return;
            }
            ++attempts;
            const auto pause = backoff(attempts, state->max_wait);
            // Waits on the condition and not in a plain sleep, so the destructor can cut a long
            // pause short. Other wake-ups do not shorten it, as the predicate looks only at
            // `closing`.
            if (state->cv.wait_for(lock, pause, [this] { return state->closing; })) {
                return;
            }
        }
        std::string reason;
        const natsStatus s = dial_once(reason);
        if (s == NATS_OK) {
            // The next outage starts again at the shortest pause.
            attempts = 0;
            if (!state->is_closing() && state->events.connected) {
                guarded([&] { state->events.connected(); });
            }
        } else if (!state->is_closing() && state->events.refused) {
            guarded([&] { state->events.refused(reason); });
        }
    }
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The order matters. Setting `closing` first stops new events and redialling; joining the dialer
// then ensures that nobody replaces the connection; only after that is the connection closed and
// its callback awaited. A dial attempt already under way is waited for, so destruction can take
// about as long as that attempt.
Client::~Client() {
    if (!impl_) {
        return;
    }
    {
        std::lock_guard lock(impl_->state->mutex);
        impl_->state->closing = true;
        impl_->state->cv.notify_all();
    }
    if (impl_->dialer.joinable()) {
        impl_->dialer.join();
    }
    // link_mutex is not taken here: the dialer has ended, and callers must have finished with the
    // client before it is destroyed.
    impl_->js.reset();
    if (impl_->connection) {
        natsConnection_Close(impl_->connection.get());
    }
    bool closed = false;
    {
        std::unique_lock lock(impl_->state->mutex);
        // Covers connections replaced earlier as well as the last one, as each is counted until
        // its closed callback has come. The limit of 2 seconds keeps a missing callback from
        // blocking destruction for ever.
        closed = impl_->state->cv.wait_for(lock, std::chrono::seconds(2),
                                           [&] { return impl_->state->open_links <= 0; });
    }
    impl_->connection.reset();
    if (!closed) {
        // A closed callback may still come: its state stays for the process's life.
        (void)impl_->state.release();
    }
}

// Checks and applies the settings, makes the first attempt on the calling thread, then starts the
// dialer whether or not that attempt worked. A client is therefore returned even while no server
// can be reached, and its calls report "not connected" until the dialer succeeds.
Result<std::unique_ptr<Client>> Client::connect(const ConnectSettings& settings, Events events) {
    if (settings.servers.empty()) {
        return fail("nats: no server URL");
    }
    auto impl = std::make_unique<Impl>();
    impl->state = std::make_unique<CallbackState>();
    impl->state->events = std::move(events);
    impl->state->max_wait = settings.max_reconnect_wait;
    impl->api_timeout = settings.api_timeout;
    impl->servers = settings.servers;
    // Stays valid when `impl` moves into the Client below, since moving a unique_ptr does not move
    // the object it owns.
    CallbackState* state = impl->state.get();

    natsOptions* raw_options = nullptr;
    if (natsStatus s = natsOptions_Create(&raw_options); s != NATS_OK) {
        return failure("nats options", s);
    }
    // Owned from here on, so each early return below frees the options.
    impl->options.reset(raw_options);
    natsOptions* options = raw_options;
    // Holds pointers into settings.servers, whose strings must stay unchanged until
    // natsOptions_SetServers has returned.
    std::vector<const char*> urls;
    urls.reserve(settings.servers.size());
    for (const auto& url : settings.servers) {
        urls.push_back(url.c_str());
    }
    const bool tls = std::any_of(settings.servers.begin(), settings.servers.end(),
                                 [](const std::string& u) { return u.starts_with("tls://"); });
    // From here each step runs only while `s` is NATS_OK, so the first setting that is refused
    // skips the rest and its status reaches the check at the end.
    natsStatus s = natsOptions_SetServers(options, urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK && tls) {
        s = natsOptions_SetSecure(options, true);
    }
    if (s == NATS_OK && !settings.name.empty()) {
        s = natsOptions_SetName(options, settings.name.c_str());
    }
    if (s == NATS_OK && !settings.creds_file.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(options, settings.creds_file.c_str(), nullptr);
    } else if (s == NATS_OK && !settings.token.empty()) {
        s = natsOptions_SetToken(options, settings.token.c_str());
    } else if (s == NATS_OK && !settings.user.empty()) {
        s = natsOptions_SetUserInfo(options, settings.user.c_str(), settings.password.c_str());
    }
    if (s == NATS_OK) {
        s = natsOptions_SetTimeout(options, settings.connect_timeout.count());
    }
    if (s == NATS_OK) {
        s = natsOptions_SetPingInterval(options, settings.ping_interval.count());
    }
    if (s == NATS_OK) {
        s = natsOptions_SetMaxPingsOut(options, std::max(settings.max_pings_out, 1));
    }
    if (s == NATS_OK) {
        // Forever: an outage of the server must never end the service.
        s = natsOptions_SetMaxReconnect(options, -1);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetCustomReconnectDelay(options, reconnect_delay, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetDisconnectedCB(options, on_disconnected, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetReconnectedCB(options, on_connected, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetClosedCB(options, on_closed, state);
    }
    if (s == NATS_OK) {
        // Requests (JetStream API calls, publish acknowledgements) end at a disconnection
        // instead of waiting out their whole time limit.
        s = natsOptions_SetFailRequestsOnDisconnect(options, true);
    }
    if (s != NATS_OK) {
        return failure("nats options", s);
    }

    // The first attempt here, so that a setting the library refuses stops the start; later ones
    // on the dialer, which the library's own reconnection hands back to when it gives up.
    std::string reason;
    s = impl->dial_once(reason);
    // With no server answering, the code goes on and leaves the work to the dialer. A status
    // outside the list in worth_retrying ends the start here, before a dialer exists.
    if (s != NATS_OK && !worth_retrying(s)) {
        return fail(ErrorKind::no_reply,
                    fmt::format("nats connect to {}: {}", joined(settings.servers), reason),
                    static_cast<int>(s));
    }
    if (s != NATS_OK) {
        std::lock_guard lock(state->mutex);
        state->dial = true;
    }
    // `impl` is null after the move, so the thread needs this pointer. The Client exists before
    // the thread starts and its destructor joins it, so the pointer outlives dial_loop.
    Impl* raw_impl = impl.get();
    std::unique_ptr<Client> client(new Client(std::move(impl)));
    raw_impl->dialer = std::thread([raw_impl] { raw_impl->dial_loop(); });
    // The first outcome is reported on the calling thread before connect returns, so a handler
    // cannot count on its owner already having the Client. The dialer is running by now, so events
    // from other threads may overlap with this one.
    if (s == NATS_OK) {
        if (state->events.connected) {
            guarded([&] { state->events.connected(); });
        }
    } else if (state->events.refused) {
        guarded([&] { state->events.refused(reason); });
    }
    return client;
}

// A present connection is not enough: while the library reconnects, the handle stays set but its
// status is not connected.
bool Client::connected() const {
    std::shared_lock lock(impl_->link_mutex);
    return impl_->connection &&
           natsConnection_Status(impl_->connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

std::int64_t Client::max_payload() const {
    std::shared_lock lock(impl_->link_mutex);
    return impl_->connection ? natsConnection_GetMaxPayload(impl_->connection.get()) : 0;
}

namespace {

// Prints without trailing zeros: 120,000,000,000 gives "120 s" and 1,500,000,000 gives "1.5 s".
std::string seconds_text(std::int64_t nanos) {
    return fmt::format("{:g} s", static_cast<double>(nanos) / 1e9);
}

} // namespace

// Looks the stream up, creates it when it is missing, and otherwise compares it with the spec.
// Apart from the age limit, a mismatch is only written to `differences`, so the caller must read
// them: success does not mean that the stream matches.
Result<StreamReport> Client::ensure_stream(const StreamSpec& spec) {
    std::shared_lock lock(impl_->link_mutex);
    if (!impl_->js) {
        return fail(ErrorKind::no_reply, "look up stream " + spec.name + ": not connected");
    }
    jsStreamInfo* raw = nullptr;
    jsErrCode js_error = kNoJsError;
    natsStatus s = js_GetStreamInfo(&raw, impl_->js.get(), spec.name.c_str(), nullptr, &js_error);
    StreamInfoHandle info(raw);
    StreamReport report;
    const jsRetentionPolicy retention =
        spec.retention == Retention::limits ? js_LimitsPolicy : js_WorkQueuePolicy;
    if (s == NATS_NOT_FOUND || js_error == JSStreamNotFoundErr) {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = spec.name.c_str();
        const char* subjects[] = {spec.subject.c_str()};
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Retention = retention;
        if (spec.retention == Retention::limits) {
            config.MaxAge = spec.max_age.count() * kNanosPerMilli;
        }
        config.Replicas = std::max(spec.replicas, 1);
        jsStreamInfo* added = nullptr;
        js_error = kNoJsError;
        s = js_AddStream(&added, impl_->js.get(), &config, nullptr, &js_error);
        StreamInfoHandle added_info(added);
        // Another instance may have made it between the look-up and here: then it is there.
        if (s != NATS_OK && js_error != JSStreamNameExistErr) {
            return failure("create stream " + spec.name, s, js_error);
        }
        // False when another instance won the race. That report carries no sequences and no
        // differences, as the stream was not looked up again.
        report.created = s == NATS_OK;
        return report;
    }
    if (s != NATS_OK || !info || info->Config == nullptr) {
        // A look-up can succeed and still bring no configuration; NATS_ERR then stands in, so that
        // the error does not carry the code for success.
        return failure("look up stream " + spec.name, s != NATS_OK ? s : NATS_ERR, js_error);
    }
    const jsStreamConfig& config = *info->Config;
    report.first_sequence = info->State.FirstSeq;
    report.last_sequence = info->State.LastSeq;
    if (config.Storage != js_FileStorage) {
        report.differences.emplace_back("storage is memory, not file");
    }
    if (config.Retention != retention) {
        const auto name = [](jsRetentionPolicy policy) {
            return policy == js_LimitsPolicy      ? "limits"
                   : policy == js_WorkQueuePolicy ? "work-queue"
                                                  : "interest";
        };
        report.differences.emplace_back(
            fmt::format("retention is {}, not {}{}", name(config.Retention), name(retention),
                        retention == js_WorkQueuePolicy ? ": acknowledged messages are kept" : ""));
    }
    // Checked for limits retention only; a work-queue stream keeps whatever age limit it has. A
    // successful update leaves no entry in `differences`, and a failed one is recorded there
    // without failing the call.
    if (const std::int64_t max_age = spec.max_age.count() * kNanosPerMilli;
        spec.retention == Retention::limits && config.MaxAge != max_age) {
        // The age limit follows the setting it is derived from.
        jsStreamConfig updated = config;
        // The copy is shallow: its strings and arrays still belong to `info`, which must live
        // until the update call has returned. All other settings are sent back as the server
        // reported them.
        updated.MaxAge = max_age;
        jsStreamInfo* changed = nullptr;
        js_error = kNoJsError;
        s = js_UpdateStream(&changed, impl_->js.get(), &updated, nullptr, &js_error);
        StreamInfoHandle changed_info(changed);
        if (s != NATS_OK) {
            report.differences.emplace_back(fmt::format(
                "max age is {}, not {}, and could not be changed: {}", seconds_text(config.MaxAge),
                seconds_text(max_age), status_text("update stream", s, js_error)));
        }
    }
    bool listed = false;
    std::string subjects;
    for (int i = 0; i < config.SubjectsLen; ++i) {
        const std::string_view subject = config.Subjects[i] != nullptr ? config.Subjects[i] : "";
        listed = listed || subject == spec.subject;
        subjects += fmt::format("{}{}", i > 0 ? "," : "", subject);
    }
    if (!listed) {
        report.differences.emplace_back(
            fmt::format("subjects are [{}], without {}", subjects, spec.subject));
    }
    // Both sides are raised to at least 1, so a spec of 0 matches a stream that has one replica.
    if (const std::int64_t replicas = std::max<std::int64_t>(config.Replicas, 1);
        replicas != std::max(spec.replicas, 1)) {
        report.differences.emplace_back(
            fmt::format("replicas are {}, not {}", replicas, std::max(spec.replicas, 1)));
    }
    return report;
}

// Finds or creates the durable consumer, then subscribes to it by name. An existing consumer is
// never altered: its mismatches go to `differences`, and the subscription is made all the same.
Result<BoundConsumer> Client::pull_consumer(const ConsumerSpec& spec) {
    std::shared_lock lock(impl_->link_mutex);
    if (!impl_->js) {
        return fail(ErrorKind::no_reply, "look up consumer " + spec.durable + ": not connected");
    }
    jsConsumerInfo* raw = nullptr;
    jsErrCode js_error = kNoJsError;
    natsStatus s = js_GetConsumerInfo(&raw, impl_->js.get(), spec.stream.c_str(),
                                      spec.durable.c_str(), nullptr, &js_error);
    ConsumerInfoHandle info(raw);
    BoundConsumer bound;
    const std::int64_t ack_wait = spec.ack_wait.count() * kNanosPerMilli;
    if (s == NATS_NOT_FOUND || js_error == JSConsumerNotFoundErr) {
        jsConsumerConfig config;
        jsConsumerConfig_Init(&config);
        config.Durable = spec.durable.c_str();
        config.AckPolicy = js_AckExplicit;
        config.AckWait = ack_wait;
        config.DeliverPolicy = js_DeliverAll;
        config.FilterSubject = spec.subject.c_str();
        // The poison guard is the caller's: it needs to see the last delivery to keep it.
        config.MaxDeliver = -1;
        jsConsumerInfo* added = nullptr;
        js_error = kNoJsError;
        s = js_AddConsumer(&added, impl_->js.get(), spec.stream.c_str(), &config, nullptr,
                           &js_error);
        ConsumerInfoHandle added_info(added);
        if (s != NATS_OK) {
            return failure("create consumer " + spec.durable, s, js_error);
        }
        bound.created = true;
    } else if (s != NATS_OK) {
        return failure("look up consumer " + spec.durable, s, js_error);
    } else if (info && info->Config != nullptr) {
        const jsConsumerConfig& config = *info->Config;
        if (config.AckWait != ack_wait) {
            bound.differences.emplace_back(fmt::format(
                "ack wait is {}, not {}", seconds_text(config.AckWait), seconds_text(ack_wait)));
        }
        if (config.AckPolicy != js_AckExplicit) {
            bound.differences.emplace_back("acknowledgement is not explicit");
        }
        const std::string_view filter = config.FilterSubject != nullptr ? config.FilterSubject : "";
        if (filter != spec.subject) {
            bound.differences.emplace_back(
                fmt::format("subject filter is [{}], not {}", filter, spec.subject));
        }
        // Only a positive value is a limit on deliveries; the -1 set above for new consumers means
        // there is none.
        if (config.MaxDeliver > 0) {
            bound.differences.emplace_back(
                fmt::format("deliveries stop at {}: the server drops a message before it is kept",
                            config.MaxDeliver));
        }
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = spec.stream.c_str();
    // Naming the stream and the consumer binds the subscription to the consumer found or made
    // above instead of letting the library create one.
    options.Consumer = spec.durable.c_str();
    natsSubscription* sub = nullptr;
    js_error = kNoJsError;
    s = js_PullSubscribe(&sub, impl_->js.get(), spec.subject.c_str(), spec.durable.c_str(), nullptr,
                         &options, &js_error);
    if (s != NATS_OK) {
        natsSubscription_Destroy(sub);
        return failure("subscribe to consumer " + spec.durable, s, js_error);
    }
    auto impl = std::make_unique<PullConsumer::Impl>();
    impl->subscription.reset(sub);
    impl->confirm_wait = impl_->api_timeout;
    bound.consumer = PullConsumer(std::move(impl));
    return bound;
}

// Passing no durable name makes the consumer ephemeral. Nothing is acknowledged, so a caller that
// wants to resume after losing the reader must remember the last stream_sequence it handled and
// start a new one from the next.
Result<PullConsumer> Client::reader(const ReaderSpec& spec) {
    std::shared_lock lock(impl_->link_mutex);
    if (!impl_->js) {
        return fail(ErrorKind::no_reply, "read stream " + spec.stream + ": not connected");
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = spec.stream.c_str();
    options.Config.AckPolicy = js_AckNone;
    options.Config.InactiveThreshold = spec.inactive.count() * kNanosPerMilli;
    // Stream sequences begin at 1, so 0 and 1 both mean the whole stream and need no start
    // sequence.
    if (spec.start_sequence > 1) {
        // A start before the first stored message begins at that message.
        options.Config.DeliverPolicy = js_DeliverByStartSequence;
        options.Config.OptStartSeq = spec.start_sequence;
    } else {
        options.Config.DeliverPolicy = js_DeliverAll;
    }
    natsSubscription* sub = nullptr;
    jsErrCode js_error = kNoJsError;
    const natsStatus s = js_PullSubscribe(&sub, impl_->js.get(), spec.subject.c_str(), nullptr,
                                          nullptr, &options, &js_error);
    if (s != NATS_OK) {
        natsSubscription_Destroy(sub);
        return failure("read stream " + spec.stream, s, js_error);
    }
    auto impl = std::make_unique<PullConsumer::Impl>();
    impl->subscription.reset(sub);
    impl->confirm_wait = impl_->api_timeout;
    return PullConsumer(std::move(impl));
}

Result<std::uint64_t> Client::publish(const std::string& subject, std::string_view data,
                                      std::chrono::milliseconds wait,
                                      const std::string& expected_stream) {
    std::shared_lock lock(impl_->link_mutex);
    if (!impl_->connection ||
        natsConnection_Status(impl_->connection.get()) != NATS_CONN_STATUS_CONNECTED) {
        return fail(ErrorKind::no_reply, "not connected", NATS_CONNECTION_CLOSED);
    }
    // Refused here before anything is sent. Data exactly as long as the limit passes, and a limit
    // of 0 or less counts as unknown and skips the check.
    if (const std::int64_t limit = natsConnection_GetMaxPayload(impl_->connection.get());
        limit > 0 && data.size() > static_cast<std::uint64_t>(limit)) {
        return fail(ErrorKind::too_large, fmt::format("max_payload is {} bytes", limit));
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = wait.count();
    if (!expected_stream.empty()) {
        options.ExpectStream = expected_stream.c_str();
    }
    jsPubAck* raw = nullptr;
    jsErrCode js_error = kNoJsError;
    const natsStatus s = js_Publish(&raw, impl_->js.get(), subject.c_str(), data.data(),
                                    static_cast<int>(data.size()), &options, &js_error);
    PubAckHandle ack(raw);
    // The library may refuse the size itself; mapping that to too_large lets callers tell a
    // message that will not fit from a failure that may pass.
    if (s == NATS_MAX_PAYLOAD) {
        return fail(ErrorKind::too_large, status_text("publish", s));
    }
    // A missing acknowledgement counts as a failure even with NATS_OK, because only the
    // acknowledgement carries the sequence to return. After a timeout the message may still have
    // been stored, so publishing it again can store it twice.
    if (s != NATS_OK || !ack) {
        const natsStatus failed = s != NATS_OK ? s : NATS_ERR;
        return fail(ErrorKind::no_reply, status_text("publish", failed, js_error),
                    static_cast<int>(failed));
    }
    return ack->Sequence;
}

// Does a round trip to the server, so success means that the server has processed what this
// connection sent before. That makes it useful after nak or term, which do not wait themselves.
Status Client::flush(std::chrono::milliseconds wait) {
    std::shared_lock lock(impl_->link_mutex);
    if (!impl_->connection) {
        return fail(ErrorKind::no_reply, "flush: not connected");
    }
    if (natsStatus s = natsConnection_FlushTimeout(impl_->connection.get(), wait.count());
        s != NATS_OK) {
        return failure("flush", s);
    }
    return {};
}

// Blocks for up to `wait` while the library's threads end. The result is dropped, so a caller does
// not learn whether they finished in time.
void shutdown_library(std::chrono::milliseconds wait) {
    (void)nats_CloseAndWait(wait.count());
}

} // namespace platform::nats
