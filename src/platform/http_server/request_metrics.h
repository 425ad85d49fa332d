#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics/metrics.h"

namespace platform::http {

class Router;

// The counts of one kind of request: replies by status class, and the time from the complete
// request header to the last byte of the reply written.
class RequestMetrics {
public:
    RequestMetrics(std::string_view prefix, std::string kind);
    const std::string& kind() const { return kind_; }
    void record(int status, std::chrono::steady_clock::duration took) const noexcept;

private:
    std::string kind_;
    std::array<metrics::Counter, 5> by_class_; // 1xx .. 5xx
    metrics::Histogram seconds_;
};

// What one server counts, resolved once when it is built: the metrics of each route's kind, of
// static files, and of requests answered before a route was chosen (malformed, 405, 431); and
// the refusals of the admission bound (503) and of the size limits (413, 431).
class ServerMetrics {
public:
    ServerMetrics(std::string_view prefix, const Router& router);
    ServerMetrics(const ServerMetrics&) = delete;
    ServerMetrics& operator=(const ServerMetrics&) = delete;

    const RequestMetrics& route(std::size_t index) const { return *routes_[index]; }
    const RequestMetrics& static_files() const { return *static_files_; }
    const RequestMetrics& unrouted() const { return *unrouted_; }
    // Counts a refusal with 503, 413 or 431; other statuses are not refusals.
    void refused(int status) const noexcept;

private:
    const RequestMetrics* kind(std::string_view prefix, std::string name);

    std::deque<RequestMetrics> kinds_;
    std::vector<const RequestMetrics*> routes_;
    const RequestMetrics* static_files_ = nullptr;
    const RequestMetrics* unrouted_ = nullptr;
    metrics::Counter refused_503_;
    metrics::Counter refused_413_;
    metrics::Counter refused_431_;
};

} // namespace platform::http
