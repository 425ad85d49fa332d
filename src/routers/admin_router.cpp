/*
 * Builds the route table and the server limits of the admin listener. make_admin_router joins
 * three read routes made by get_route, the purge route and a catch-all, and their handlers answer
 * through text_reply or with an empty response. The probe, the proxy parts and the publisher are
 * moved into the handlers that use them, so they live as long as those handlers. A purge turns the
 * lines of its body into cache file names first and hands them to service::purge_files in one
 * call.
 */
#include "routers/admin_router.h"

#include <iterator>
#include <string>
#include <vector>

#include "controllers/proxy_request.h"
#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "platform/metrics/metrics.h"
#include "service/proxy/proxy_purge.h"
#include "service/settings.h"

namespace routers {

namespace {

using platform::http::Request;
using platform::http::Response;

// The no-store header keeps caches on the way from answering a later probe or scrape with an old
// state.
Response text_reply(int status, std::string body, std::string_view content_type) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    response.headers.set("Content-Type", std::string(content_type));
    response.headers.set("Cache-Control", "no-store");
    return response;
}

// A route for one exact path that answers GET and HEAD only.
platform::http::Route get_route(std::string path, platform::http::Handler handler) {
    platform::http::Route route;
    // The whole path must be equal: "/metrics/" does not match "/metrics" and ends at the
    // catch-all.
    route.matches = [path = std::move(path)](std::string_view asked) { return asked == path; };
    route.handler = [handler = std::move(handler)](Request& request) {
        // The path has matched by now, so a wrong method gets 405 with the methods allowed, not
        // the catch-all's 404.
        if (request.method != "GET" && request.method != "HEAD") {
            Response refused = Response::empty(405);
            refused.headers.set("Allow", "GET, HEAD");
            return refused;
        }
        // HEAD runs the same handler as GET and gets the same Response from it.
        return handler(request);
    };
    route.body_limit = 4096;
    return route;
}

// POST /purge: a request path per line; the proxy cache files they are answered from go.
constexpr std::size_t kPurgeBodyLimit = platform::kMiB;

platform::http::Route purge_route(std::shared_ptr<service::ProxyParts> parts,
                                  service::PurgePublisher purges) {
    platform::http::Route route;
    route.matches = [](std::string_view asked) { return asked == "/purge"; };
    route.handler = [parts = std::move(parts), purges = std::move(purges)](Request& request) {
        if (request.method != "POST") {
            Response refused = Response::empty(405);
            refused.headers.set("Allow", "POST");
            return refused;
        }
        // Taken once per request, so that the lines of one body are all mapped to files under the
        // same settings.
        const auto current = service::settings();
        std::vector<std::string> files;
        std::string_view lines = request.body;
        // Takes one line off the front per turn. "/a\n\n/b" gives "/a", an empty line that is
        // passed over, and "/b"; a newline at the very end adds no further line.
        while (!lines.empty()) {
            const std::size_t end = lines.find('\n');
            const std::string_view line = lines.substr(0, end);
            // The last line may lack its newline. npos + 1 would wrap to 0 and give the same line
            // again without end, so that case empties the view instead.
            lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
            if (!platform::trim_space(line).empty()) {
                // One line can name several files; their names are moved into the common list.
                auto named = controllers::proxy_request_files(*current, line);
                files.insert(files.end(), std::make_move_iterator(named.begin()),
                             std::make_move_iterator(named.end()));
            }
        }
        // With the purge stream, every instance removes them too.
        auto removed = service::purge_files(*parts, purges, "POST /purge", files);
        // An error here stands for a failed publication: the reply says that the files went on
        // this instance, and the 503 tells the sender that the purge is not complete.
        if (!removed) {
            return text_reply(503,
                              "purged here only: not published to the other instances: " +
                                  removed.error().message + "\n",
                              "text/plain; charset=utf-8");
        }
        return text_reply(200, "purged " + std::to_string(*removed) + " files\n",
                          "text/plain; charset=utf-8");
    };
    route.body_limit = kPurgeBodyLimit;
    // Paths are lines of text whatever the sender calls them (curl's --data-binary says
    // application/x-www-form-urlencoded).
    route.form_values = false;
    return route;
}

} // namespace

platform::http::Router make_admin_router(ReadinessProbe not_ready,
                                         std::shared_ptr<service::ProxyParts> parts,
                                         service::PurgePublisher purges) {
    platform::http::Router router;
    router.add(get_route("/metrics", [](Request&) {
        // The text is built anew for each request.
        return text_reply(200, platform::metrics::exposition_text(),
                          platform::metrics::kExpositionContentType);
    }));
    router.add(get_route(
        "/healthz", [](Request&) { return text_reply(200, "ok\n", "text/plain; charset=utf-8"); }));
    router.add(get_route("/readyz", [not_ready = std::move(not_ready)](Request&) {
        // Calling an empty std::function throws, so a router made without a probe counts as ready.
        std::string reason = not_ready ? not_ready() : std::string();
        if (reason.empty()) {
            return text_reply(200, "ready\n", "text/plain; charset=utf-8");
        }
        return text_reply(503, std::move(reason) + "\n", "text/plain; charset=utf-8");
    }));
    // The last use of both arguments, so they can be moved.
    router.add(purge_route(std::move(parts), std::move(purges)));
    // Unknown paths get 404 whatever the method, since no method is looked at here.
    router.add_catch_all([](Request&) { return Response::empty(404); }, 4096);
    return router;
}

platform::http::ServerOptions admin_server_options(const ListenAddress& address) {
    platform::http::ServerOptions options;
    options.address = address.host;
    options.port = address.port;
    options.io_threads = 1;
    options.handler_threads = 2;
    options.handler_max_waiting = 16;
    // The same 1 MiB as kPurgeBodyLimit: look at both when changing either.
    options.body_memory_limit = 1 << 20;
    options.header_limit = 8 * platform::kKiB;
    options.truncated_body_hard_limit = 64 * platform::kKiB;
    options.idle_timeout = std::chrono::seconds(10);
    return options;
}

} // namespace routers
