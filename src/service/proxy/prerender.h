#pragma once

// Work at upload time (proxy_prerender = on): a creation notification for a picture makes its
// width variants (every allowed width, in the picture's own format and in each of
// proxy_formats) into the proxy cache, and into the shared cache when that is on, so that the
// first request for each is a hit. One picture at a time per instance, from a bounded queue,
// and never in the last slot of picture work: requests always find one.

#include <memory>
#include <string_view>

#include "platform/core/error.h"
#include "service/proxy/proxy_fetch.h"

namespace service {

struct Settings;
class ProxyParts;

// Pictures waiting to be made ahead at most; beyond that a creation is dropped (counted).
inline constexpr std::size_t kPrerenderQueue = 1000;

// Makes the variants of created pictures ahead of requests, one picture at a time on a worker
// of its own, from a queue of at most kPrerenderQueue (beyond that a creation is dropped and
// counted).
class Prerender {
public:
    Prerender(AheadWork work, std::shared_ptr<ProxyParts> parts);
    // Stops as stop() does; a picture under way ends at its next step on its own.
    ~Prerender();
    Prerender(const Prerender&) = delete;
    Prerender& operator=(const Prerender&) = delete;

    // Queues the created object `key` (unescaped) of `bucket`; nothing when it is queued already
    // or the worker stops. Returns at once.
    void add(std::string_view bucket, std::string_view key);
    // The worker stops at its next step; what is still queued is dropped.
    void stop();

private:
    class Work;
    std::shared_ptr<Work> work_;
};

// With proxy_prerender on: checks what it needs (proxy_widths, the proxy and its cache, the
// event queue, two slots of picture work or more) and starts the worker, which makes its
// variants through `parts`. An error refuses the start. Off: nothing (null).
platform::Result<std::shared_ptr<Prerender>> start_prerender(const Settings& settings,
                                                             std::shared_ptr<ProxyParts> parts);

} // namespace service
