#include "platform/nats/client.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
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
    if (const char* detail = nats_GetLastError(nullptr);
        detail != nullptr && *detail != '\0' && std::string_view(detail) != natsStatus_GetText(s)) {
        text += fmt::format(" ({})", detail);
    }
    if (js_error != 0) {
        text += fmt::format(" [JetStream error {}]", static_cast<int>(js_error));
    }
    return text;
}

tl::unexpected<Error> failure(std::string_view operation, natsStatus s,
                              jsErrCode js_error = kNoJsError) {
    return fail(ErrorKind::no_reply, status_text(operation, s, js_error), static_cast<int>(s));
}

constexpr std::int64_t kNanosPerMilli = 1'000'000;

} // namespace

// ---- Message ----

struct Message::Impl {
    MsgHandle msg;
    std::uint64_t sequence = 0;
    std::uint64_t deliveries = 1;
};

Message::Message() = default;
Message::Message(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Message::Message(Message&&) noexcept = default;
Message& Message::operator=(Message&&) noexcept = default;
Message::~Message() = default;

std::string_view Message::data() const {
    if (!impl_ || !impl_->msg) {
        return {};
    }
    const char* bytes = natsMsg_GetData(impl_->msg.get());
    const int size = natsMsg_GetDataLength(impl_->msg.get());
    return bytes == nullptr || size <= 0 ? std::string_view()
                                         : std::string_view(bytes, static_cast<std::size_t>(size));
}

std::uint64_t Message::stream_sequence() const {
    return impl_ ? impl_->sequence : 0;
}

std::uint64_t Message::deliveries() const {
    return impl_ ? impl_->deliveries : 0;
}

namespace {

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

Status Message::ack() {
    return reply(impl_, "ack", [](natsMsg* m) { return natsMsg_Ack(m, nullptr); });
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
};

PullConsumer::PullConsumer() = default;
PullConsumer::PullConsumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PullConsumer::PullConsumer(PullConsumer&&) noexcept = default;
PullConsumer& PullConsumer::operator=(PullConsumer&&) noexcept = default;
PullConsumer::~PullConsumer() = default;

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
        natsMsgList& list;
        ~ListOwner() { natsMsgList_Destroy(&list); }
    } owner{list};
    std::vector<Message> messages;
    for (int i = 0; i < list.Count; ++i) {
        auto impl = std::make_unique<Message::Impl>();
        impl->msg.reset(std::exchange(list.Msgs[i], nullptr));
        jsMsgMetaData* raw = nullptr;
        if (natsMsg_GetMetaData(&raw, impl->msg.get()) == NATS_OK) {
            MetaDataHandle meta(raw);
            impl->sequence = meta->Sequence.Stream;
            impl->deliveries = meta->NumDelivered;
        }
        messages.push_back(Message(std::move(impl)));
    }
    if (s == NATS_OK || (s == NATS_TIMEOUT && messages.empty()) || !messages.empty()) {
        return messages;
    }
    return failure("fetch", s, js_error);
}

// ---- Client ----

namespace {

// What the library's callbacks reach. Lives until the connection's closed callback has run
// (or, should that never come, until the process ends), so no callback outlives it.
struct CallbackState {
    Client::Events events;
    std::chrono::milliseconds max_wait{5000};
    std::atomic<bool> closing{false};
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
};

// Every callback swallows what its handler throws: nothing may cross into the C library.
template <class Fn> void guarded(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) { // NOLINT(bugprone-empty-catch): a failing handler must not end the process
    }
}

void on_connected(natsConnection* /*nc*/, void* closure) {
    auto* state = static_cast<CallbackState*>(closure);
    if (!state->closing.load() && state->events.connected) {
        guarded([&] { state->events.connected(); });
    }
}

void on_disconnected(natsConnection* /*nc*/, void* closure) {
    auto* state = static_cast<CallbackState*>(closure);
    if (!state->closing.load() && state->events.disconnected) {
        guarded([&] { state->events.disconnected(); });
    }
}

void on_closed(natsConnection* /*nc*/, void* closure) {
    auto* state = static_cast<CallbackState*>(closure);
    std::lock_guard lock(state->mutex);
    state->closed = true;
    state->cv.notify_all();
}

// 100 ms, doubling with each attempt, up to the configured longest pause.
int64_t reconnect_delay(natsConnection* /*nc*/, int attempts, void* closure) {
    const auto* state = static_cast<CallbackState*>(closure);
    const int doublings = std::clamp(attempts - 1, 0, 16);
    const std::int64_t delay = std::int64_t{100} << doublings;
    return std::min<std::int64_t>(delay, state->max_wait.count());
}

std::string joined(const std::vector<std::string>& servers) {
    std::string out;
    for (const auto& s : servers) {
        out += out.empty() ? "" : ",";
        out += s;
    }
    return out;
}

} // namespace

struct Client::Impl {
    std::unique_ptr<CallbackState> state;
    ConnectionHandle connection;
    JetStreamHandle js;
    std::chrono::milliseconds api_timeout{5000};
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
    if (!impl_ || !impl_->connection) {
        return;
    }
    impl_->state->closing.store(true);
    impl_->js.reset();
    natsConnection_Close(impl_->connection.get());
    bool closed = false;
    {
        std::unique_lock lock(impl_->state->mutex);
        closed = impl_->state->cv.wait_for(lock, std::chrono::seconds(2),
                                           [&] { return impl_->state->closed; });
    }
    impl_->connection.reset();
    if (!closed) {
        // The closed callback may still come: its state stays for the process's life.
        (void)impl_->state.release();
    }
}

Result<std::unique_ptr<Client>> Client::connect(const ConnectSettings& settings, Events events) {
    if (settings.servers.empty()) {
        return fail("nats: no server URL");
    }
    auto impl = std::make_unique<Impl>();
    impl->state = std::make_unique<CallbackState>();
    impl->state->events = std::move(events);
    impl->state->max_wait = settings.max_reconnect_wait;
    impl->api_timeout = settings.api_timeout;
    CallbackState* state = impl->state.get();

    natsOptions* raw_options = nullptr;
    if (natsStatus s = natsOptions_Create(&raw_options); s != NATS_OK) {
        return failure("nats options", s);
    }
    OptionsHandle options(raw_options);
    std::vector<const char*> urls;
    urls.reserve(settings.servers.size());
    for (const auto& url : settings.servers) {
        urls.push_back(url.c_str());
    }
    const bool tls = std::any_of(settings.servers.begin(), settings.servers.end(),
                                 [](const std::string& u) { return u.starts_with("tls://"); });
    natsStatus s =
        natsOptions_SetServers(options.get(), urls.data(), static_cast<int>(urls.size()));
    if (s == NATS_OK && tls) {
        s = natsOptions_SetSecure(options.get(), true);
    }
    if (s == NATS_OK && !settings.name.empty()) {
        s = natsOptions_SetName(options.get(), settings.name.c_str());
    }
    if (s == NATS_OK && !settings.creds_file.empty()) {
        s = natsOptions_SetUserCredentialsFromFiles(options.get(), settings.creds_file.c_str(),
                                                    nullptr);
    } else if (s == NATS_OK && !settings.token.empty()) {
        s = natsOptions_SetToken(options.get(), settings.token.c_str());
    } else if (s == NATS_OK && !settings.user.empty()) {
        s = natsOptions_SetUserInfo(options.get(), settings.user.c_str(),
                                    settings.password.c_str());
    }
    if (s == NATS_OK) {
        s = natsOptions_SetTimeout(options.get(), settings.connect_timeout.count());
    }
    if (s == NATS_OK) {
        // Forever: an outage of the server must never end the service.
        s = natsOptions_SetMaxReconnect(options.get(), -1);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetCustomReconnectDelay(options.get(), reconnect_delay, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetRetryOnFailedConnect(options.get(), true, on_connected, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetDisconnectedCB(options.get(), on_disconnected, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetReconnectedCB(options.get(), on_connected, state);
    }
    if (s == NATS_OK) {
        s = natsOptions_SetClosedCB(options.get(), on_closed, state);
    }
    if (s == NATS_OK) {
        // Requests (JetStream API calls, publish acknowledgements) end at a disconnection
        // instead of waiting out their whole time limit.
        s = natsOptions_SetFailRequestsOnDisconnect(options.get(), true);
    }
    if (s != NATS_OK) {
        return failure("nats options", s);
    }

    natsConnection* raw_connection = nullptr;
    s = natsConnection_Connect(&raw_connection, options.get());
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        natsConnection_Destroy(raw_connection);
        return fail(ErrorKind::no_reply,
                    status_text("nats connect to " + joined(settings.servers), s),
                    static_cast<int>(s));
    }
    impl->connection.reset(raw_connection);
    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = settings.api_timeout.count();
    jsCtx* raw_js = nullptr;
    if (natsStatus js_status = natsConnection_JetStream(&raw_js, raw_connection, &js_options);
        js_status != NATS_OK) {
        std::unique_ptr<Client> closing(new Client(std::move(impl)));
        return failure("nats JetStream context", js_status);
    }
    impl->js.reset(raw_js);
    const bool now = s == NATS_OK;
    std::unique_ptr<Client> client(new Client(std::move(impl)));
    if (now && state->events.connected) {
        // Connected at the first attempt: the library calls no connected callback then.
        guarded([&] { state->events.connected(); });
    }
    return client;
}

bool Client::connected() const {
    return natsConnection_Status(impl_->connection.get()) == NATS_CONN_STATUS_CONNECTED;
}

std::int64_t Client::max_payload() const {
    return natsConnection_GetMaxPayload(impl_->connection.get());
}

Result<StreamReport> Client::ensure_stream(const StreamSpec& spec) {
    jsStreamInfo* raw = nullptr;
    jsErrCode js_error = kNoJsError;
    natsStatus s = js_GetStreamInfo(&raw, impl_->js.get(), spec.name.c_str(), nullptr, &js_error);
    StreamInfoHandle info(raw);
    StreamReport report;
    if (s == NATS_NOT_FOUND || js_error == JSStreamNotFoundErr) {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = spec.name.c_str();
        const char* subjects[] = {spec.subject.c_str()};
        config.Subjects = subjects;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        config.Retention = js_WorkQueuePolicy;
        jsStreamInfo* added = nullptr;
        js_error = kNoJsError;
        s = js_AddStream(&added, impl_->js.get(), &config, nullptr, &js_error);
        StreamInfoHandle added_info(added);
        // Another instance may have made it between the look-up and here: then it is there.
        if (s != NATS_OK && js_error != JSStreamNameExistErr) {
            return failure("create stream " + spec.name, s, js_error);
        }
        report.created = s == NATS_OK;
        return report;
    }
    if (s != NATS_OK || !info || info->Config == nullptr) {
        return failure("look up stream " + spec.name, s != NATS_OK ? s : NATS_ERR, js_error);
    }
    const jsStreamConfig& config = *info->Config;
    if (config.Storage != js_FileStorage) {
        report.differences.emplace_back("storage is memory, not file");
    }
    if (config.Retention != js_WorkQueuePolicy) {
        report.differences.emplace_back(
            fmt::format("retention is {}, not work-queue: acknowledged messages are kept",
                        config.Retention == js_LimitsPolicy ? "limits" : "interest"));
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
    return report;
}

Result<PullConsumer> Client::pull_consumer(const ConsumerSpec& spec) {
    jsConsumerInfo* raw = nullptr;
    jsErrCode js_error = kNoJsError;
    natsStatus s = js_GetConsumerInfo(&raw, impl_->js.get(), spec.stream.c_str(),
                                      spec.durable.c_str(), nullptr, &js_error);
    ConsumerInfoHandle info(raw);
    if (s == NATS_NOT_FOUND || js_error == JSConsumerNotFoundErr) {
        jsConsumerConfig config;
        jsConsumerConfig_Init(&config);
        config.Durable = spec.durable.c_str();
        config.AckPolicy = js_AckExplicit;
        config.AckWait = spec.ack_wait.count() * kNanosPerMilli;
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
    } else if (s != NATS_OK) {
        return failure("look up consumer " + spec.durable, s, js_error);
    }
    jsSubOptions options;
    jsSubOptions_Init(&options);
    options.Stream = spec.stream.c_str();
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
    return PullConsumer(std::move(impl));
}

Result<std::uint64_t> Client::publish(const std::string& subject, std::string_view data,
                                      std::chrono::milliseconds wait) {
    if (!connected()) {
        return fail(ErrorKind::no_reply, "not connected", NATS_CONNECTION_CLOSED);
    }
    if (const std::int64_t limit = max_payload();
        limit > 0 && data.size() > static_cast<std::uint64_t>(limit)) {
        return fail(ErrorKind::too_large, fmt::format("max_payload is {} bytes", limit));
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = wait.count();
    jsPubAck* raw = nullptr;
    jsErrCode js_error = kNoJsError;
    const natsStatus s = js_Publish(&raw, impl_->js.get(), subject.c_str(), data.data(),
                                    static_cast<int>(data.size()), &options, &js_error);
    PubAckHandle ack(raw);
    if (s == NATS_MAX_PAYLOAD) {
        return fail(ErrorKind::too_large, status_text("publish", s));
    }
    if (s != NATS_OK || !ack) {
        const natsStatus failed = s != NATS_OK ? s : NATS_ERR;
        return fail(ErrorKind::no_reply, status_text("publish", failed, js_error),
                    static_cast<int>(failed));
    }
    return ack->Sequence;
}

Status Client::flush(std::chrono::milliseconds wait) {
    if (natsStatus s = natsConnection_FlushTimeout(impl_->connection.get(), wait.count());
        s != NATS_OK) {
        return failure("flush", s);
    }
    return {};
}

void shutdown_library(std::chrono::milliseconds wait) {
    (void)nats_CloseAndWait(wait.count());
}

} // namespace platform::nats
