/*
 * Finds the route for a path by asking each in list order: the first match wins, so a catch-all
 * hides whatever stands behind it.
 */
#include "platform/http_server/server.h"

namespace platform::http {

void Router::add_catch_all(Handler handler, std::size_t body_limit, std::string kind) {
    Route route;
    route.kind = std::move(kind);
    route.matches = [](std::string_view) { return true; };
    route.handler = std::move(handler);
    route.body_limit = body_limit;
    add(std::move(route));
}

const Route* Router::match(std::string_view path) const {
    for (const auto& route : routes_) {
        // Calling an empty std::function would throw, so a route without a matcher is passed over.
        if (route.matches && route.matches(path)) {
            return &route;
        }
    }
    return nullptr;
}

} // namespace platform::http
