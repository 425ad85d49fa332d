#pragma once

#include <memory>

#include "controllers/index_controller.h"
#include "platform/http_server/server.h"

namespace routers {

// Handler pools by kind of work: notifications (MinIO waits on them) and image requests.
inline constexpr const char* kWebhookPool = "webhook";
inline constexpr const char* kImagePool = "image";

// The route table: "/minio" (and its "/", ".json", ".xml", ".html" forms) to Minio, then
// every other path to Index. Requests under the proxy prefix run on the image pool, the
// webhook on its own pool, the rest on the general pool. Cache hits of the proxy are answered
// from `cache` without waiting for a pool.
platform::http::Router make_router(const std::shared_ptr<controllers::IndexController>& controller,
                                   std::shared_ptr<service::CacheStore> cache);

} // namespace routers
