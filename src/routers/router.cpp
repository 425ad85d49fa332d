#include "routers/router.h"

#include <array>
#include <string_view>

namespace routers {

namespace {

// Bodies of the catch-all (proxy form posts) beyond this get 413.
constexpr std::size_t kCatchAllBodyLimit = 10 * 1024 * 1024;

bool is_minio_path(std::string_view path) {
    static constexpr std::array<std::string_view, 5> kForms = {
        "/minio", "/minio/", "/minio.json", "/minio.xml", "/minio.html"};
    for (auto form : kForms) {
        if (path == form) {
            return true;
        }
    }
    return false;
}

} // namespace

platform::http::Router make_router(std::shared_ptr<controllers::IndexController> controller) {
    platform::http::Router router;
    platform::http::Route minio;
    minio.matches = is_minio_path;
    minio.handler = [controller](platform::http::Request& r) { return controller->Minio(r); };
    minio.body_limit = controllers::kMinioBodyLimit;
    minio.truncate_body = true;
    router.add(std::move(minio));
    router.add_catch_all(
        [controller](platform::http::Request& r) { return controller->Index(r); },
        kCatchAllBodyLimit);
    return router;
}

} // namespace routers
