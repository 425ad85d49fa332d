#include "controllers/index_controller.h"

#include "platform/core/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "controllers/proxy_request.h"
#include "fixed_texts.h"
#include "platform/core/sizes.h"
#include "platform/core/slots.h"
#include "platform/gzip/gunzip.h"
#include "platform/http_client/url_text.h"
#include "platform/log/logger.h"
#include "service/intake/nats_queue.h"
#include "service/service_metrics.h"
#include "service/settings.h"
#include "structs/decode.h"
#include "structs/encode.h"
#include "structs/return.h"
#include "tool/util.h"

namespace controllers {

namespace {

constexpr const char* kVersion = GLIMMERBOX_VERSION;

// The re-encoded notification is the reply: one beyond this is refused with 413. A real
// notification re-encodes to about its own size, far below.
constexpr std::size_t kMaxReencodedBytes = 8 * platform::kMiB;

// What a sender whose notification could not be stored is asked to wait before it tries again.
constexpr int kUnstoredRetrySeconds = 5;

// How long a notification waits for a decoding slot before it is turned away with 503.
constexpr std::chrono::seconds kDecodeSlotWait{10};

// Every record re-encodes to at least this many bytes (all its fields, empty), so a notification
// with more records than fit under kMaxReencodedBytes is refused before they are built.
std::size_t max_records() {
    static const std::size_t count = [] {
        structs::MinioParam none;
        none.Records.emplace();
        structs::MinioParam one = none;
        one.Records->emplace_back();
        const std::size_t per_record =
            structs::EncodeMinioParam(one).size() - structs::EncodeMinioParam(none).size();
        return kMaxReencodedBytes / per_record + 1;
    }();
    return count;
}

// "Authorization: Bearer <token>" compared in constant time.
bool bearer_matches(const platform::http::Request& request, const std::string& token) {
    auto header = request.headers.get("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!header || header->size() != kBearer.size() + token.size() ||
        header->substr(0, kBearer.size()) != kBearer) {
        return false;
    }
    return CRYPTO_memcmp(header->data() + kBearer.size(), token.data(), token.size()) == 0;
}

// A notification that could not be stored: the sender is told to come again rather than lose it.
platform::http::Response unstored_reply() {
    service::service_metrics().notifications_unstored.inc();
    auto unstored = platform::http::Response::empty(503);
    unstored.headers.set("Retry-After", std::to_string(kUnstoredRetrySeconds));
    return unstored;
}

// Stores the raw body as the next queue file and wakes the worker. Nothing when it is stored;
// otherwise the reply.
std::optional<platform::http::Response> store_queue_file(service::ServiceContext& queue,
                                                         const std::string& body) {
    int repeats = 0;
    std::string path;
    for (;;) {
        std::int64_t id = queue.GetQueueId();
        auto dir = queue.GetQueuePath();
        if (!dir) {
            LOG_ERROR(fixed_texts::kWriteToQueueFileError, dir.error().message);
            return unstored_reply();
        }
        path = tool::join_path(*dir, std::to_string(id));
        auto exists = tool::FileExists(path);
        if (!exists) {
            LOG_ERROR(fixed_texts::kGetQueueFilenameError, exists.error().message);
            break;
        }
        if (!*exists) {
            break;
        }
        if (++repeats > 30) {
            LOG_ERROR(fixed_texts::kQueueFilenameRepeat);
            return unstored_reply();
        }
    }
    LOG_INFO(fixed_texts::kWriteToQueueFile, path);
    if (auto ok = queue.write_queue_file(path, body); !ok) {
        LOG_ERROR(fixed_texts::kWriteToQueueFileError, ok.error().message);
        return unstored_reply();
    }
    service::service_metrics().notifications_queued.inc();
    queue.Todo();
    return std::nullopt;
}

// Publishes the raw body to the stream. Nothing when it is stored; otherwise the reply: 413 for
// a body over the server's max_payload, 503 with Retry-After when JetStream cannot take it now.
std::optional<platform::http::Response> publish_to_stream(const service::NatsQueue& nats,
                                                          const std::string& body) {
    auto stored = nats.publish_notification(body);
    if (stored) {
        service::service_metrics().notifications_queued.inc();
        return std::nullopt;
    }
    if (stored.error().is(platform::ErrorKind::too_large)) {
        LOG_ERROR("Publish to NATS error:the notification is {} bytes, over the server's limit "
                  "({}): raise max_payload in the NATS server's configuration",
                  body.size(), stored.error().message);
        return platform::http::Response::empty(413);
    }
    // Logged by the publisher: one line when failing starts, a count while it lasts.
    return unstored_reply();
}

} // namespace

IndexController::IndexController(std::shared_ptr<const platform::views::Views> views)
    : views_(std::move(views)), decode_slots_(std::max(2U, std::thread::hardware_concurrency())) {}

std::string request_text(const platform::http::Request& request) {
    std::string_view target = request.target;
    auto q = target.find('?');
    std::string out = platform::http_client::escape_path(target.substr(0, q),
                                                         platform::http_client::PathText::as_sent);
    if (q != std::string_view::npos) {
        out += target.substr(q);
    }
    return out;
}

bool webhook_peer_allowed(std::string_view token, const std::vector<std::string>& allowed_origins,
                          std::string_view client_address) {
    if (!token.empty() || !allowed_origins.empty()) {
        return true;
    }
    const std::string address(client_address);
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        // ::ffff:127.x.y.z, should a mapped address reach us unconverted.
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

platform::http::Response IndexController::Minio(platform::http::Request& request) {
    using platform::http::Response;
    const auto current = service::settings();
    const std::string& token = current->webhook_token;
    if (!token.empty() && !bearer_matches(request, token)) {
        LOG_ERROR("Webhook refused: missing or wrong bearer token from {}", request.client_address);
        return Response::empty(401);
    }
    // Without a token and without allowed origins, anyone who reaches /minio could make the
    // service fetch objects with its own credentials: only this machine may, until one is set.
    if (!webhook_peer_allowed(token, current->allowed_origins, request.client_address)) {
        LOG_ERROR("Webhook refused: notification from {}, which is not a loopback address, while "
                  "webhook_token and allowed_origins are both empty; set either to take "
                  "notifications from other hosts",
                  platform::log::outside_text(request.client_address));
        return Response::empty(403);
    }

    std::string body = std::move(request.body);
    if (auto encoding = request.headers.get("Content-Encoding"); encoding && *encoding == "gzip") {
        auto plain = platform::gzip::gunzip(body, kMinioBodyLimit);
        if (!plain) {
            if (plain.error().is(platform::ErrorKind::too_large)) {
                LOG_ERROR("Receive content error:{}", plain.error().message);
                return Response::empty(413);
            }
            return Response::empty(200);
        }
        body = std::move(*plain);
    }
    if (body.empty()) {
        return Response::empty(200);
    }
    LOG_INFO(fixed_texts::kReceiveContent, platform::log::outside_text(body));

    if (!decode_slots_.try_acquire_for(kDecodeSlotWait)) {
        LOG_ERROR("Receive content error:too many notifications being decoded");
        auto busy = Response::empty(503);
        busy.headers.set("Retry-After", "1");
        return busy;
    }
    // The slot bounds the memory of decoding and re-encoding; queueing and forwarding (which
    // may download for seconds) run without it.
    struct SlotRelease {
        platform::Slots& slots;
        bool held = true;
        void release() {
            if (std::exchange(held, false)) {
                slots.release();
            }
        }
        ~SlotRelease() { release(); }
    } slot{decode_slots_};

    std::string data;
    auto param = structs::DecodeMinioParam(body, structs::DecodeLimits{max_records()});
    if (!param && param.error().is(platform::ErrorKind::too_large)) {
        LOG_ERROR("Receive content error:{}", param.error().message);
        return Response::empty(413);
    }
    if (!param) {
        data = fixed_texts::kParseRequestJsonError + param.error().message;
        LOG_ERROR("{}", data);
    } else {
        // Encoded before anything touches the records: the reply shows what was received.
        auto encoded = structs::EncodeMinioParam(*param, kMaxReencodedBytes);
        if (!encoded) {
            LOG_ERROR("Receive content error:the notification re-encodes to more than {} bytes",
                      kMaxReencodedBytes);
            return Response::empty(413);
        }
        data = std::move(*encoded);
    }
    Response response;
    response.body = structs::EncodeReturn(structs::Return{.Data = std::move(data)});
    slot.release();

    if (param) {
        service::service_metrics().notifications_received.inc();
        if (!current->thumbbucket.empty()) {
            if (queue_ && queue_->nats()->on()) {
                // Answered only once the stream holds it: MinIO sends it again otherwise.
                if (auto refused = publish_to_stream(*queue_->nats(), body)) {
                    return std::move(*refused);
                }
            } else if (!queue_) {
                // No queue to store in (a controller built without one): as if none could be
                // written.
                return unstored_reply();
            } else if (auto unstored = store_queue_file(*queue_, body)) {
                // Not stored, not acknowledged: the sender keeps it and sends it again later.
                return std::move(*unstored);
            }
        }
        if (forwarder_) {
            forwarder_(*current, *param, body);
        }
    }
    return response;
}

platform::http::Response IndexController::Index(platform::http::Request& request) {
    const std::string text = request_text(request);
    const auto current = service::settings();
    const std::string& prefix = current->proxy_prefix;
    if (const std::string_view trimmed = trim_slashes(text);
        !prefix.empty() && trimmed.starts_with(prefix)) {
        return proxy_reply(*current, *queue_->proxy(), request, trimmed);
    }

    constexpr const char* kTemplate = "index/index.html";
    if (!views_ || !views_->has(kTemplate)) {
        return platform::http::Response::failed(std::string("template not found: ") + kTemplate);
    }
    platform::http::Response response;
    auto page = views_->render(kTemplate, {{"url", text}, {"version", kVersion}});
    if (!page) {
        LOG_ERROR("{}", page.error().message);
        return response;
    }
    response.headers.set("Content-Type", "text/html; charset=utf-8");
    response.body = std::move(*page);
    return response;
}

} // namespace controllers
