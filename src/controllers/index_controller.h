#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/slots.h"
#include "platform/http_server/message.h"
#include "platform/template/views.h"
#include "service/context/context.h"
#include "structs/minio_param.h"

namespace service {
struct Settings;
} // namespace service

namespace controllers {

// Hands a decoded notification and its raw body on to event forwarding, with the settings of the
// request.
using Forwarder = std::function<void(const service::Settings& settings, structs::MinioParam& param,
                                     const std::string& body)>;

// The system's one controller: the webhook and the catch-all.
class IndexController {
public:
    explicit IndexController(std::shared_ptr<const platform::views::Views> views);

    void set_forwarder(Forwarder forwarder) { forwarder_ = std::move(forwarder); }
    // Where notifications are queued (on disk, or to the stream when its NATS queue is on), and
    // the proxy cache that Index answers from.
    void set_queue(std::shared_ptr<service::ServiceContext> queue) { queue_ = std::move(queue); }

    // "/minio": takes a bucket notification, queues it and answers the envelope.
    platform::http::Response Minio(platform::http::Request& request);
    // Every other path: the image proxy under `proxy_prefix`, else the index page.
    platform::http::Response Index(platform::http::Request& request);

private:
    std::shared_ptr<const platform::views::Views> views_;
    Forwarder forwarder_;
    std::shared_ptr<service::ServiceContext> queue_;
    // Decoding takes memory in proportion to the body: only a few run at once.
    platform::Slots decode_slots_;
};

// Whether a notification from `client_address` is taken: always once `webhook_token` or
// `allowed_origins` is set (they guard it), else only from a loopback address (127.0.0.0/8,
// ::1).
bool webhook_peer_allowed(std::string_view token, const std::vector<std::string>& allowed_origins,
                          std::string_view client_address);

// Bytes of a webhook body the action takes; the rest is dropped. A gzip body may inflate to as
// much; beyond, 413.
inline constexpr std::size_t kMinioBodyLimit = 2048000;

// The request text: the path as the client escaped it (unescaped bytes that need escaping
// are escaped), then "?" and the raw query when the target has one.
std::string request_text(const platform::http::Request& request);

} // namespace controllers
