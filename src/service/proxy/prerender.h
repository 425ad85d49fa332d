#pragma once

// Work at upload time (proxy_prerender = on): a creation notification for a picture makes its
// width variants (every allowed width, in the picture's own format and in each of
// proxy_formats) into the proxy cache, and into the shared cache when that is on, so that the
// first request for each is a hit. One picture at a time per instance, from a bounded queue,
// and never in the last slot of picture work: requests always find one.

#include <memory>
#include <string_view>

#include "platform/core/error.h"

namespace service {

struct Settings;
class ProxyParts;

// Pictures waiting to be made ahead at most; beyond that a creation is dropped (counted).
inline constexpr std::size_t kPrerenderQueue = 1000;

// With proxy_prerender on: checks what it needs (proxy_widths, the proxy and its cache, the
// event queue, two slots of picture work or more) and starts the worker, which makes its variants
// through `parts`. An error refuses the start. Off: nothing. The worker stays to the process exit.
platform::Status start_prerender(const Settings& settings, std::shared_ptr<ProxyParts> parts);

// Queues the created object `key` (unescaped) of `bucket` to be made ahead; nothing when
// prerender is off or the object is queued already. Returns at once.
void prerender_later(std::string_view bucket, std::string_view key);

// The worker stops at its next step; what is still queued is dropped.
void stop_prerender();

} // namespace service
