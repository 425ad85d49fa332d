/*
 * Hands out metric handles and renders what they count as text. Counters and gauges live in the
 * prometheus registry, while histograms and gauges read by callback live in OwnSeries;
 * exposition_text collects both and serializes them together. Making a histogram or callback gauge
 * takes the OwnSeries lock, but a histogram handle then updates its atomics without it. The on/off
 * switch is looked at only when something is made, so it has to be set before modules ask for
 * their handles.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "platform/core/unique_fd.h"

namespace platform::metrics {

namespace {

// Handles made while this was true keep counting after it is cleared, and exposition_text does not
// look at it.
std::atomic<bool> metrics_on{true};

// The map orders pairs by label name, so the order in which a caller lists them does not matter to
// the registry.
prometheus::Labels to_map(const Labels& labels) {
    return prometheus::Labels(labels.begin(), labels.end());
}

// Sorted so that the labels come out in name order, whatever order the caller gave.
std::vector<prometheus::ClientMetric::Label> to_client_labels(const Labels& labels) {
    std::vector<prometheus::ClientMetric::Label> out;
    for (const auto& [name, value] : labels) {
        out.push_back({name, value});
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The same rules the registry applies to names, for the series it does not hold.
bool valid_name(std::string_view name) {
    // "http_requests" passes; "2xx", "__x", "a-b" and the empty name do not. histogram() applies
    // this to label names as well.
    if (name.empty() || (name.front() >= '0' && name.front() <= '9') || name.starts_with("__")) {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == ':';
    });
}

struct ScrapeGauge {
    std::string help;
    std::function<double()> read;
};

// The series the registry does not keep: lock-free histograms, and gauges read at scrape time.
class OwnSeries : public prometheus::Collectable {
public:
    Histogram::Series* histogram(std::string_view name, std::string_view help,
                                 std::span<const double> bounds, const Labels& labels);
    void set_scrape_gauge(std::string_view name, std::string_view help,
                          std::function<double()> read) {
        std::lock_guard lock(mutex_);
        scrape_gauges_[std::string(name)] = {std::string(help), std::move(read)};
    }
    std::vector<prometheus::MetricFamily> Collect() const override;

private:
    // Guards both containers, not the counts inside a series, which observe() changes without it.
    // Mutable because Collect() is const.
    mutable std::mutex mutex_;
    // Addresses stay put: handles point into it.
    std::deque<Histogram::Series> histograms_;
    std::map<std::string, ScrapeGauge, std::less<>> scrape_gauges_;
};

struct Registries {
    prometheus::Registry registry;
    OwnSeries own;
};

// The first call builds the instance, and the language makes that safe when several threads arrive
// at once.
Registries& registries() {
    // Never destroyed: handles are used by threads that may outlive static destruction.
    static Registries* const instance = new Registries();
    return *instance;
}

} // namespace

// Everything but buckets and sum stays fixed after construction, which is what lets observe() read
// bounds without a lock. The atomics make it impossible to copy or move, so it is built in place
// in the deque.
struct Histogram::Series {
    Series(std::string_view n, std::string_view h, std::span<const double> b, Labels l)
        : name(n), help(h), labels(std::move(l)), bounds(b.begin(), b.end()),
          buckets(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
        for (std::size_t i = 0; i <= bounds.size(); ++i) {
            buckets[i].store(0, std::memory_order_relaxed);
        }
    }
    std::string name;
    std::string help;
    Labels labels;
    // Must stay declared ahead of buckets: members are initialized in declaration order, and the
    // array's size comes from bounds.size().
    std::vector<double> bounds;
    // One more than the bounds: the last one counts values above all of them.
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets;
    std::atomic<double> sum{0.0};
};

Histogram::Series* OwnSeries::histogram(std::string_view name, std::string_view help,
                                        std::span<const double> bounds, const Labels& labels) {
    // Held over both the search and the insertion, so two threads asking for the same series get
    // one object.
    std::lock_guard lock(mutex_);
    const Histogram::Series* first = nullptr;
    for (auto& series : histograms_) {
        if (series.name != name) {
            continue;
        }
        if (series.labels == labels) {
            return &series;
        }
        first = &series;
    }
    // Every series of a name shares the bounds of the first.
    if (first != nullptr) {
        // A name first made with bounds {1, 5} keeps them when a later call with other labels
        // passes {2}; help is inherited too. Reading from an element while appending is fine,
        // since emplace_back on a deque leaves references valid.
        return &histograms_.emplace_back(name, first->help, first->bounds, labels);
    }
    return &histograms_.emplace_back(name, help, bounds, labels);
}

std::vector<prometheus::MetricFamily> OwnSeries::Collect() const {
    std::vector<prometheus::MetricFamily> families;
    std::lock_guard lock(mutex_);
    for (const auto& series : histograms_) {
        // The text format wants one family per name, so series that differ only in labels are
        // gathered under the first one's entry.
        auto family = std::find_if(families.begin(), families.end(),
                                   [&](const auto& f) { return f.name == series.name; });
        if (family == families.end()) {
            families.push_back({series.name, series.help, prometheus::MetricType::Histogram, {}});
            // push_back may have reallocated the vector, so the iterator is taken afresh.
            family = families.end() - 1;
        }
        prometheus::ClientMetric metric;
        metric.label = to_client_labels(series.labels);
        // Buckets are stored separately and summed only here: with bounds {1, 5} and stored counts
        // 2, 3, 1 the output is 2 up to 1, 5 up to 5, and 6 for +Inf.
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= series.bounds.size(); ++i) {
            cumulative += series.buckets[i].load(std::memory_order_relaxed);
            metric.histogram.bucket.push_back(
                {cumulative, i < series.bounds.size() ? series.bounds[i]
                                                      : std::numeric_limits<double>::infinity()});
        }
        // Taken from the buckets just read, so it equals the +Inf bucket even while other threads
        // observe. The sum is loaded separately and may be slightly ahead or behind.
        metric.histogram.sample_count = cumulative;
        metric.histogram.sample_sum = series.sum.load(std::memory_order_relaxed);
        family->metric.push_back(std::move(metric));
    }
    for (const auto& [name, gauge] : scrape_gauges_) {
        prometheus::ClientMetric metric;
        // Runs with mutex_ held, so a callback must not make a histogram or scrape gauge itself:
        // it would wait on a lock its own thread holds.
        metric.gauge.value = gauge.read();
        families.push_back({name, gauge.help, prometheus::MetricType::Gauge, {std::move(metric)}});
    }
    return families;
}

void Counter::inc(double by) const noexcept {
    if (metric_ != nullptr) {
        metric_->Increment(by);
    }
}

double Counter::value() const noexcept {
    return metric_ != nullptr ? metric_->Value() : 0.0;
}

void Gauge::inc(double by) const noexcept {
    if (metric_ != nullptr) {
        metric_->Increment(by);
    }
}

void Gauge::dec(double by) const noexcept {
    if (metric_ != nullptr) {
        metric_->Decrement(by);
    }
}

void Gauge::set(double value) const noexcept {
    if (metric_ != nullptr) {
        metric_->Set(value);
    }
}

double Gauge::value() const noexcept {
    return metric_ != nullptr ? metric_->Value() : 0.0;
}

// Finds the first bound not below the value. With bounds {1, 5}, 1 goes to index 0, 1.5 to index
// 1, and 7 to index 2, the extra bucket past the last bound.
void Histogram::observe(double value) const noexcept {
    if (series_ == nullptr) {
        return;
    }
    const auto& bounds = series_->bounds;
    // A bucket counts the values up to and including its bound.
    const auto index = static_cast<std::size_t>(
        std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
    series_->buckets[index].fetch_add(1, std::memory_order_relaxed);
    series_->sum.fetch_add(value, std::memory_order_relaxed);
}

std::uint64_t Histogram::count() const noexcept {
    if (series_ == nullptr) {
        return 0;
    }
    // No separate total is kept, which spares observe() a third atomic add; observations made
    // during the loop may or may not be included.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= series_->bounds.size(); ++i) {
        total += series_->buckets[i].load(std::memory_order_relaxed);
    }
    return total;
}

void set_enabled(bool enabled) {
    metrics_on.store(enabled);
}

bool enabled() {
    return metrics_on.load();
}

Counter counter(std::string_view name, std::string_view help, const Labels& labels) {
    if (!enabled()) {
        return {};
    }
    try {
        // Register returns the existing family when the name is already known with the same help,
        // and Add the existing metric for equal labels, so repeated calls share one value. The raw
        // pointer stays good because the registry is never destroyed.
        auto& family = prometheus::BuildCounter()
                           .Name(std::string(name))
                           .Help(std::string(help))
                           .Register(registries().registry);
        return Counter(&family.Add(to_map(labels)));
    } catch (const std::exception&) {
        return {}; // a name or label the format refuses, or a name taken by another type
    }
}

Gauge gauge(std::string_view name, std::string_view help, const Labels& labels) {
    if (!enabled()) {
        return {};
    }
    try {
        auto& family = prometheus::BuildGauge()
                           .Name(std::string(name))
                           .Help(std::string(help))
                           .Register(registries().registry);
        return Gauge(&family.Add(to_map(labels)));
    } catch (const std::exception&) {
        return {};
    }
}

Histogram histogram(std::string_view name, std::string_view help, std::span<const double> bounds,
                    const Labels& labels) {
    // observe() searches bounds by bisection, so unsorted ones are refused. Empty bounds pass and
    // leave just the +Inf bucket.
    if (!enabled() || !valid_name(name) || !std::is_sorted(bounds.begin(), bounds.end())) {
        return {};
    }
    for (const auto& [label, value] : labels) {
        // "le" is the label under which the text format writes each bucket's bound, so a caller
        // may not use it.
        if (!valid_name(label) || label == "le") {
            return {};
        }
    }
    return Histogram(registries().own.histogram(name, help, bounds, labels));
}

void gauge_at_scrape(std::string_view name, std::string_view help, std::function<double()> read) {
    if (!enabled() || !valid_name(name)) {
        return;
    }
    registries().own.set_scrape_gauge(name, help, std::move(read));
}

double resident_memory_bytes() {
    // statm's second field: resident pages.
    platform::UniqueFd fd(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return -1;
    }
    char text[256];
    // One byte is left free for the terminator that sscanf needs.
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n <= 0) {
        return -1;
    }
    text[n] = '\0';
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) {
        return -1;
    }
    // The kernel counts in pages: 1200 resident pages of 4096 bytes give 4915200.
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    double count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips "." and "..", the entries that are not descriptors.
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(dir);
    // With 0, 1 and 2 open, the directory stream adds a fourth entry, and 4 - 1 gives 3.
    return count - 1; // the listing's own descriptor
}

// Does nothing while metrics are off; calling it again just replaces the same two entries.
void add_process_metrics() {
    gauge_at_scrape("process_resident_memory_bytes", "Resident memory size in bytes.",
                    resident_memory_bytes);
    gauge_at_scrape("process_open_fds", "Number of open file descriptors.", open_descriptors);
}

std::string exposition_text() {
    auto& all = registries();
    // The two collections run one after the other, so the text is not a single snapshot of all
    // values.
    auto families = all.registry.Collect();
    auto own = all.own.Collect();
    families.insert(families.end(), std::make_move_iterator(own.begin()),
                    std::make_move_iterator(own.end()));
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return std::move(out).str();
}

} // namespace platform::metrics
