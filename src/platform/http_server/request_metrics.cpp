/*
 * Counts answered requests and their durations by route kind, and refused requests by status.
 * ServerMetrics creates all its counters and histograms in its constructor, so counting a request
 * later needs no search by name. Routes of the same kind share one RequestMetrics, and routes_
 * follows the order of router.routes(), so an index into that list finds the metrics of its route.
 */
#include "platform/http_server/request_metrics.h"

#include <algorithm>

#include "platform/http_server/server.h"

namespace platform::http {

namespace {

// From a cached static file (well under a millisecond) to a large picture resized on a slow
// upstream's reply.
constexpr std::array<double, 14> kSecondsBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                   0.1,    0.25,  0.5,    1,     2.5,  5,     10};

std::string name(std::string_view prefix, std::string_view rest) {
    return std::string(prefix) + "_" + std::string(rest);
}

} // namespace

RequestMetrics::RequestMetrics(std::string_view prefix, std::string kind) : kind_(std::move(kind)) {
    // In the order record() computes its index: position 0 is "1xx".
    static constexpr std::array<const char*, 5> kClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
    for (std::size_t i = 0; i < kClasses.size(); ++i) {
        by_class_[i] = metrics::counter(name(prefix, "http_requests_total"),
                                        "HTTP requests answered, by route kind and status class.",
                                        {{"kind", kind_}, {"class", kClasses[i]}});
    }
    seconds_ = metrics::histogram(
        name(prefix, "http_request_duration_seconds"),
        "Time from a complete request header to the last byte of its reply, by route kind.",
        kSecondsBounds, {{"kind", kind_}});
}

void RequestMetrics::record(int status, std::chrono::steady_clock::duration took) const noexcept {
    // 404 / 100 is 4, which gives index 3, "4xx". The clamp keeps odd statuses inside the array: 0
    // counts as 1xx and 700 as 5xx.
    const int index = std::clamp(status / 100, 1, 5) - 1;
    by_class_[static_cast<std::size_t>(index)].inc();
    // As fractional seconds, the unit of the bounds: 250 ms is observed as 0.25.
    seconds_.observe(std::chrono::duration<double>(took).count());
}

ServerMetrics::ServerMetrics(std::string_view prefix, const Router& router) {
    for (const auto& route : router.routes()) {
        // A route without a kind shares its counts with the unrouted requests below.
        routes_.push_back(kind(prefix, route.kind.empty() ? "other" : route.kind));
    }
    static_files_ = kind(prefix, "static");
    unrouted_ = kind(prefix, "other");
    const auto refusal = [&](const char* code) {
        return metrics::counter(
            name(prefix, "http_requests_refused_total"),
            "Requests refused by the server: 503 when a handler pool or the request body budget "
            "is full, 413 for a body over its route's limit, 431 for a header over its limit.",
            {{"code", code}});
    };
    refused_503_ = refusal("503");
    refused_413_ = refusal("413");
    refused_431_ = refusal("431");
}

const RequestMetrics* ServerMetrics::kind(std::string_view prefix, std::string name) {
    for (const auto& known : kinds_) {
        if (known.kind() == name) {
            return &known;
        }
    }
    // The pointers handed out must outlive later additions. A deque leaves its elements in place
    // when it grows at the end; a vector would move them.
    return &kinds_.emplace_back(prefix, std::move(name));
}

void ServerMetrics::refused(int status) const noexcept {
    switch (status) {
    case 503:
        refused_503_.inc();
        return;
    case 413:
        refused_413_.inc();
        return;
    case 431:
        refused_431_.inc();
        return;
    default:
        return;
    }
}

} // namespace platform::http
