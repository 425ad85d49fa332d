#pragma once

// Process-wide metrics in the Prometheus text exposition format. Modules make their handles
// once (at start or on first use) and bump them on the hot path: a handle is a pointer to an
// atomic value, never a lookup. A handle made while metrics are off, or a default-constructed
// one, counts nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
} // namespace prometheus

namespace platform::metrics {

// Label pairs of one series, fixed when the handle is made.
using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
public:
    Counter() = default;
    void inc(double by = 1.0) const noexcept;
    double value() const noexcept;

private:
    friend Counter counter(std::string_view, std::string_view, const Labels&);
    explicit Counter(prometheus::Counter* metric) : metric_(metric) {}
    prometheus::Counter* metric_ = nullptr;
};

class Gauge {
public:
    Gauge() = default;
    void inc(double by = 1.0) const noexcept;
    void dec(double by = 1.0) const noexcept;
    void set(double value) const noexcept;
    double value() const noexcept;

private:
    friend Gauge gauge(std::string_view, std::string_view, const Labels&);
    explicit Gauge(prometheus::Gauge* metric) : metric_(metric) {}
    prometheus::Gauge* metric_ = nullptr;
};

// Cumulative buckets with fixed upper bounds. Observing is lock-free: one atomic add for the
// bucket and one for the sum.
class Histogram {
public:
    struct Series;
    Histogram() = default;
    void observe(double value) const noexcept;
    std::uint64_t count() const noexcept;

private:
    friend Histogram histogram(std::string_view, std::string_view, std::span<const double>,
                               const Labels&);
    explicit Histogram(Series* series) : series_(series) {}
    Series* series_ = nullptr;
};

// Turns the making of real handles on or off for the process (on by default). Called once at
// start, before any module makes its handles: handles made while off stay no-ops.
void set_enabled(bool enabled);
bool enabled();

// The series `name` with `labels`; the same name and labels give the same series. A name or a
// label that the format does not allow gives a no-op handle.
Counter counter(std::string_view name, std::string_view help, const Labels& labels = {});
Gauge gauge(std::string_view name, std::string_view help, const Labels& labels = {});
// `bounds` ascending; the "+Inf" bucket is added. The first making of a name fixes its bounds.
Histogram histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                    const Labels& labels = {});

// A gauge whose value is read only when the metrics are collected (a scrape). `read` runs on
// the collecting thread and should be quick. A later call for the same name replaces it.
void gauge_at_scrape(std::string_view name, std::string_view help, std::function<double()> read);

// The process's resident memory and open descriptors, read from /proc/self at each scrape
// (`process_resident_memory_bytes`, `process_open_fds`).
void add_process_metrics();

// Everything registered, in the text exposition format (version 0.0.4).
std::string exposition_text();
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// For /proc readers and tests: resident bytes and open descriptors of this process, or -1.
double resident_memory_bytes();
double open_descriptors();

} // namespace platform::metrics
