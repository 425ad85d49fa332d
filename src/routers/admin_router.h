#pragma once

// The admin listener: metrics and health on a port of their own, never on the public one.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/http_server/listen_address.h"
#include "platform/http_server/server.h"

namespace service {
class ProxyParts;
struct PurgePublisher;
} // namespace service

namespace routers {

// Why the service should get no traffic now, in one line; empty when it is ready.
using ReadinessProbe = std::function<std::string()>;

// GET (or HEAD) /metrics: every metric in the text exposition format; /healthz: 200 "ok" while
// the process serves; /readyz: 200 "ready", or 503 with the probe's reason; POST /purge: the
// files of the request paths it names go from the caches of `parts`, and through `purges` from
// the other instances' caches. Other paths: 404, other methods: 405.
platform::http::Router make_admin_router(ReadinessProbe not_ready,
                                         std::shared_ptr<service::ProxyParts> parts,
                                         service::PurgePublisher purges);

using platform::http::ListenAddress;
using platform::http::parse_listen_address;

// A small server: one I/O thread, two handler threads, small bounds, counting nothing.
platform::http::ServerOptions admin_server_options(const ListenAddress& address);

} // namespace routers
