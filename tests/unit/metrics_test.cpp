/*
 * Registers metrics through the public functions, changes them through the returned handles and
 * reads them back from the text that a scrape would get. The registry is shared by the whole
 * process, so each test uses names of its own with the prefix mt_, and a changed global setting
 * must be put back. Handles can also be dead ones that accept calls and count nothing, which is
 * how bad names and the off switch show up.
 */
#include "platform/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/metrics_text.h"

namespace {

namespace metrics = platform::metrics;

// The series' value as the exposition prints it, or "" when absent.
std::string series_value(const std::string& text, const std::string& series) {
    const auto value = testsupport::metric_value(text, series);
    // Empty text keeps a missing series apart from one whose value is 0.
    if (!value) {
        return "";
    }
    std::ostringstream out;
    // Printing the number through a stream gives its short form, so 3 compares as "3" however the
    // exposition wrote it.
    out << *value;
    return out.str();
}

TEST(MetricsTest, CountersAndGaugesShowInTheTextFormatWithTheirLabels) {
    const auto a = metrics::counter("mt_requests_total", "Requests.", {{"kind", "a"}});
    const auto b = metrics::counter("mt_requests_total", "Requests.", {{"kind", "b"}});
    // The same name and labels are the same series.
    const auto a_again = metrics::counter("mt_requests_total", "Requests.", {{"kind", "a"}});
    a.inc();
    // Both handles feed one series: 1 + 2 makes the 3 expected for kind a, while kind b stays at
    // 1.
    a_again.inc(2);
    b.inc();
    const auto g = metrics::gauge("mt_running", "Running now.");
    g.inc(3);
    g.dec();

    const std::string text = metrics::exposition_text();
    EXPECT_NE(text.find("# HELP mt_requests_total Requests.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE mt_requests_total counter\n"), std::string::npos);
    EXPECT_EQ(series_value(text, R"(mt_requests_total{kind="a"})"), "3");
    EXPECT_EQ(series_value(text, R"(mt_requests_total{kind="b"})"), "1");
    EXPECT_NE(text.find("# TYPE mt_running gauge\n"), std::string::npos);
    EXPECT_EQ(series_value(text, "mt_running"), "2");
}

TEST(MetricsTest, HistogramBucketsAreCumulativeAndIncludeTheirBound) {
    // The bounds and observed values all have exact binary forms, so neither the bound comparisons
    // nor the sum depend on rounding.
    static constexpr std::array<double, 3> kBounds = {0.125, 1, 10};
    const auto h = metrics::histogram("mt_seconds", "Durations.", kBounds, {{"kind", "x"}});
    for (double v : {0.0625, 0.125, 0.5, 1.0, 20.0}) {
        h.observe(v);
    }
    EXPECT_EQ(h.count(), 5u);
    const std::string text = metrics::exposition_text();
    EXPECT_NE(text.find("# TYPE mt_seconds histogram\n"), std::string::npos) << text;
    struct Case {
        const char* series;
        const char* value;
    };
    // Each bucket counts everything up to and including its bound: 0.0625 and 0.125 give 2, then
    // 0.5 and 1.0 make 4. Nothing falls between 1 and 10, and 20 appears in +Inf alone. The sum is
    // 0.0625 + 0.125 + 0.5 + 1 + 20 = 21.6875.
    const Case cases[] = {
        {R"(mt_seconds_bucket{kind="x",le="0.125"})", "2"},
        {R"(mt_seconds_bucket{kind="x",le="1"})", "4"},
        {R"(mt_seconds_bucket{kind="x",le="10"})", "4"},
        {R"(mt_seconds_bucket{kind="x",le="+Inf"})", "5"},
        {R"(mt_seconds_count{kind="x"})", "5"},
        {R"(mt_seconds_sum{kind="x"})", "21.6875"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series);
        EXPECT_EQ(series_value(text, c.series), c.value);
    }
}

TEST(MetricsTest, ScrapeGaugesAreReadAtEachScrape) {
    double level = 1;
    // The callback holds a reference to a local. The replacement at the end of the test also
    // removes that reference, so a later scrape in this process does not read a dead variable.
    metrics::gauge_at_scrape("mt_level", "Level.", [&] { return level; });
    EXPECT_EQ(series_value(metrics::exposition_text(), "mt_level"), "1");
    level = 42;
    EXPECT_EQ(series_value(metrics::exposition_text(), "mt_level"), "42");
    metrics::gauge_at_scrape("mt_level", "Level.", [] { return 0.0; }); // replaced, not doubled
    EXPECT_EQ(series_value(metrics::exposition_text(), "mt_level"), "0");
}

TEST(MetricsTest, NamesTheFormatRefusesAndTheOffSwitchGiveHandlesThatCountNothing) {
    static constexpr std::array<double, 1> kBounds = {1};
    // A space is not allowed in a metric name, nor a hyphen in a label name, and le is reserved
    // for the bucket bounds of a histogram.
    const auto bad_counter = metrics::counter("mt bad", "x");
    const auto bad_label = metrics::counter("mt_ok_total", "x", {{"bad-label", "v"}});
    const auto bad_histogram = metrics::histogram("mt_h", "x", kBounds, {{"le", "1"}});
    // A name already taken by another type.
    metrics::counter("mt_taken", "x").inc();
    // Registering under a taken name with another type also yields a dead handle, not an
    // exception.
    const auto clash = metrics::gauge("mt_taken", "x");
    for (const auto* c : {&bad_counter, &bad_label}) {
        c->inc();
        EXPECT_EQ(c->value(), 0);
    }
    bad_histogram.observe(1);
    EXPECT_EQ(bad_histogram.count(), 0u);
    clash.set(5);
    EXPECT_EQ(clash.value(), 0);

    // The switch counts at registration: a handle made while it is off stays dead after it is
    // turned on again. It is global, so it goes back on straight away for the other tests.
    metrics::set_enabled(false);
    const auto off = metrics::counter("mt_off_total", "x");
    metrics::set_enabled(true);
    off.inc();
    EXPECT_EQ(off.value(), 0);
    EXPECT_EQ(metrics::exposition_text().find("mt_off_total"), std::string::npos);
    // A default-constructed handle belongs to no series and can still be read.
    EXPECT_EQ(metrics::Counter().value(), 0);
}

TEST(MetricsTest, ProcessFiguresComeFromProc) {
    metrics::add_process_metrics();
    // Taken just before the open, since the check expects exactly one more descriptor and anything
    // else opened in between would spoil it.
    const double before = metrics::open_descriptors();
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(metrics::open_descriptors(), before + 1);
    ::close(fd);
    // A rough floor that also catches a wrong unit: a figure left in pages or kilobytes would
    // normally be far smaller.
    EXPECT_GT(metrics::resident_memory_bytes(), 1024 * 1024);
    const std::string text = metrics::exposition_text();
    EXPECT_NE(text.find("# TYPE process_resident_memory_bytes gauge\n"), std::string::npos);
    EXPECT_NE(text.find("# TYPE process_open_fds gauge\n"), std::string::npos);
}

} // namespace
