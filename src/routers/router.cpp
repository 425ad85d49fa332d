#include "routers/router.h"

#include <array>
#include <string_view>

#include "controllers/proxy_request.h"
#include "platform/core/sizes.h"
#include "service/settings.h"

namespace routers {

namespace {

// Bodies of the catch-all (proxy form posts) beyond this get 413.
constexpr std::size_t kCatchAllBodyLimit = 10 * platform::kMiB;

// Proxy cache hits up to this size are answered on the I/O thread, like small static files.
constexpr std::size_t kQuickHitBytes = 256 * platform::kKiB;

bool is_minio_path(std::string_view path) {
    static constexpr std::array<std::string_view, 5> kForms = {"/minio", "/minio/", "/minio.json",
                                                               "/minio.xml", "/minio.html"};
    for (auto form : kForms) {
        if (path == form) {
            return true;
        }
    }
    return false;
}

// Paths that start with the proxy prefix after their leading slashes. This only picks the pool:
// Index decides what the request is.
bool is_proxy_path(std::string_view path) {
    const auto current = service::settings();
    const std::string& prefix = current->proxy_prefix;
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return !prefix.empty() && path.starts_with(prefix);
}

} // namespace

platform::http::Router make_router(const std::shared_ptr<controllers::IndexController>& controller,
                                   std::shared_ptr<service::CacheStore> cache) {
    platform::http::Router router;
    platform::http::Route minio;
    minio.matches = is_minio_path;
    minio.handler = [controller](platform::http::Request& r) { return controller->Minio(r); };
    minio.body_limit = controllers::kMinioBodyLimit;
    minio.truncate_body = true;
    // A notification is JSON whatever the sender calls it (curl's --data-binary says
    // application/x-www-form-urlencoded): the body as sent, never parsed as a form.
    minio.form_values = false;
    minio.pool = kWebhookPool;
    minio.kind = "webhook";
    router.add(std::move(minio));
    platform::http::Route proxy;
    proxy.matches = is_proxy_path;
    proxy.handler = [controller](platform::http::Request& r) { return controller->Index(r); };
    proxy.body_limit = kCatchAllBodyLimit;
    proxy.pool = kImagePool;
    proxy.kind = "proxy";
    proxy.quick = [cache = std::move(cache)](platform::http::Request& r) {
        return controllers::proxy_cached_reply(*service::settings(), *cache, r, kQuickHitBytes);
    };
    router.add(std::move(proxy));
    router.add_catch_all([controller](platform::http::Request& r) { return controller->Index(r); },
                         kCatchAllBodyLimit, "index");
    return router;
}

} // namespace routers
