/*
 * Builds the handles of the counters, gauges and histograms that the rest of the service bumps,
 * and adds two figures that are read at scrape time instead. make() creates the handles under
 * their exported names; service_metrics() runs it on the first call and hands out the same object
 * from then on. add_service_metrics() forces that first call, then registers two callbacks: one
 * walks the queue directory through queue_files(), the other asks the image library. The walk
 * keeps nothing between scrapes, so its cost grows with the number of waiting files, up to a
 * bound.
 */
#include "service/service_metrics.h"

#include <dirent.h>

#include <string>
#include <vector>

#include "platform/image/runtime.h"
#include "tool/util.h"

namespace service {

namespace {

namespace metrics = platform::metrics;

// A scrape stops counting queue files here: beyond it the figure only says "very many".
constexpr double kMaxCountedQueueFiles = 1'000'000;

// Creates each handle in turn and returns them by value. The name and label strings are what
// dashboards and alerts refer to: changing one starts another series and leaves the old one
// without new values, while the member names on the left can change freely.
ServiceMetrics make() {
    ServiceMetrics m;
    m.notifications_received = metrics::counter("glimmerbox_notifications_received_total",
                                                "Bucket notifications the webhook decoded.");
    m.notifications_queued = metrics::counter("glimmerbox_notifications_queued_total",
                                              "Bucket notifications written as queue files.");
    m.notifications_unstored = metrics::counter(
        "glimmerbox_notifications_unstored_total",
        "Bucket notifications answered 503 because no queue file could be written for them.");
    m.queue_files_taken = metrics::counter("glimmerbox_queue_files_taken_total",
                                           "Queue files the worker decoded and handed to a job.");
    m.jobs_running = metrics::gauge("glimmerbox_queue_jobs_running", "Queue jobs running now.");
    // One metric name with a label per outcome, so the outcomes can be summed or compared in a
    // query. The lambda keeps name and help text the same for the four series; only the label
    // value differs.
    const auto outcome = [](const char* name) {
        return metrics::counter(
            "glimmerbox_thumbnail_outcomes_total",
            "Records of queue jobs by outcome: thumbnail made, skipped (a type without "
            "thumbnails), failed, or thumbnail removed.",
            {{"outcome", name}});
    };
    m.thumbnail_made = outcome("made");
    m.thumbnail_skipped = outcome("skipped");
    m.thumbnail_failed = outcome("failed");
    m.thumbnail_removed = outcome("removed");
    const auto callback = [](const char* name) {
        return metrics::counter("glimmerbox_callbacks_total",
                                "Callback POSTs by outcome: ok (200), bad_status (another "
                                "status), no_reply, dropped (the waiting line was full).",
                                {{"outcome", name}});
    };
    m.callback_ok = callback("ok");
    m.callback_bad_status = callback("bad_status");
    m.callback_no_reply = callback("no_reply");
    m.callback_dropped = callback("dropped");
    m.cache_hits = metrics::counter("glimmerbox_proxy_cache_hits_total",
                                    "Proxy requests answered from a fresh cache file.");
    m.cache_misses = metrics::counter("glimmerbox_proxy_cache_misses_total",
                                      "Proxy cache lookups that found no fresh file.");
    m.cache_written_bytes = metrics::counter("glimmerbox_proxy_cache_written_bytes_total",
                                             "Bytes written to proxy cache files.");
    m.cache_removed = metrics::counter("glimmerbox_proxy_cache_removed_total",
                                       "Expired proxy cache files removed by the clean-up.");
    m.cache_evicted = metrics::counter(
        "glimmerbox_proxy_cache_evicted_total",
        "Least recently used proxy cache files removed to stay under proxy_cache_max_size.");
    m.upstream_errors = metrics::counter(
        "glimmerbox_proxy_upstream_errors_total",
        "Proxy fetches from the upstream without a usable reply: no reply, a status other than "
        "200, or a video still that could not be captured.");
    m.shared_cache_hits = metrics::counter("glimmerbox_proxy_shared_cache_hits_total",
                                           "Local cache misses answered by the shared cache.");
    m.shared_cache_misses = metrics::counter("glimmerbox_proxy_shared_cache_misses_total",
                                             "Shared cache lookups that found no object.");
    m.shared_cache_errors = metrics::counter(
        "glimmerbox_proxy_shared_cache_errors_total",
        "Shared cache requests without a usable answer: none in time, refused, or an error.");
    m.shared_cache_read_bytes = metrics::counter("glimmerbox_proxy_shared_cache_read_bytes_total",
                                                 "Bytes of shared cache hits.");
    m.shared_cache_written_bytes = metrics::counter(
        "glimmerbox_proxy_shared_cache_written_bytes_total", "Bytes written to the shared cache.");
    m.shared_cache_dropped_writes = metrics::counter(
        "glimmerbox_proxy_shared_cache_dropped_writes_total",
        "Shared cache writes not done: the queue was full, the cache was failing, or the write "
        "failed.");
    m.prerender_made = metrics::counter("glimmerbox_proxy_prerender_made_total",
                                        "Proxy cache files made at upload time.");
    m.prerender_dropped =
        metrics::counter("glimmerbox_proxy_prerender_dropped_total",
                         "Created pictures not made ahead: the prerender queue was full.");
    m.prerender_failed =
        metrics::counter("glimmerbox_proxy_prerender_failed_total",
                         "Created pictures whose fetch or picture work failed while made ahead.");
    // Upper bounds in seconds, in rising order, from half a millisecond to five seconds. A stage
    // of 0.03 s, for example, lies between the bounds 0.02 and 0.05. The array is static, so the
    // lambda below can use it without capturing it and it outlives this call.
    static constexpr double kStageBounds[] = {0.0005, 0.001, 0.002, 0.005, 0.01, 0.02,
                                              0.05,   0.1,   0.2,   0.5,   1,    5};
    const auto stage = [](const char* name) {
        return metrics::histogram("glimmerbox_proxy_stage_seconds",
                                  "Time of each stage of a proxy miss: receive (the upstream "
                                  "download), wait (for a picture slot), header, decode_resize, "
                                  "turn, encode, cache_write.",
                                  kStageBounds, {{"stage", name}});
    };
    // The histograms are assigned by position, so this order must match the members of
    // ProxyStages: receive, wait, header, decode_resize, turn, encode, cache_write. They share one
    // type, so two swapped entries would still compile and file the times under the wrong stage.
    m.proxy_stages = {stage("receive"),       stage("wait"), stage("header"),
                      stage("decode_resize"), stage("turn"), stage("encode"),
                      stage("cache_write")};
    m.image_work_running = metrics::gauge("glimmerbox_image_work_running",
                                          "Pictures being decoded, resized or encoded now.");
    m.image_work_waiting =
        metrics::gauge("glimmerbox_image_work_waiting",
                       "Picture work waiting for one of the image_threads slots.");
    m.nats_connected = metrics::gauge("glimmerbox_nats_connected",
                                      "1 while the NATS connection is up (queue_backend = nats).");
    m.nats_fetched = metrics::counter("glimmerbox_nats_messages_fetched_total",
                                      "Messages fetched from the stream's consumer.");
    m.nats_acked = metrics::counter("glimmerbox_nats_messages_acked_total",
                                    "Stream messages acknowledged: their job ended.");
    m.nats_naked = metrics::counter(
        "glimmerbox_nats_messages_naked_total",
        "Stream messages given back: a transient failure (with a delay) or a stop.");
    m.nats_terminated = metrics::counter(
        "glimmerbox_nats_messages_terminated_total",
        "Stream messages given up after 3 deliveries and kept in tmp/queue.failed.");
    m.nats_redelivered = metrics::counter("glimmerbox_nats_messages_redelivered_total",
                                          "Fetched stream messages that were delivered before.");
    return m;
}

// Entries under the queue directory `queue_dir` that are not directories, counted without
// following links.
double queue_files(const std::string& queue_dir) {
    // Walks the tree with a list of directories still to read instead of recursion. The result is
    // a double because that is what the gauge reports; whole numbers of this size are exact in it.
    double count = 0;
    std::vector<std::string> pending{queue_dir};
    // The bound is tested between directories, not between entries: a directory once opened is
    // read to its end, so the result can pass the bound by what that directory holds.
    while (!pending.empty() && count < kMaxCountedQueueFiles) {
        // The path is moved out before pop_back destroys the element. It has to be a string of its
        // own, since the push_back further down may reallocate the list.
        const std::string dir_path = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(dir_path.c_str());
        // A directory that cannot be opened, such as one that is missing or was removed since it
        // was listed, adds nothing. A queue directory that does not exist yet therefore reads 0.
        if (dir == nullptr) {
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            // The view points into the entry, which the next readdir may overwrite; the name is
            // copied into a new string before it is kept in the list.
            const std::string_view name = entry->d_name;
            // Without this test "." would go on the list as a subdirectory and the same files
            // would be counted again and again, and ".." would lead out of the queue directory.
            if (name == "." || name == "..") {
                continue;
            }
            // The type is that of the entry itself, so a link to a directory is counted as one
            // entry and not entered.
            if (entry->d_type == DT_DIR) {
                pending.push_back(dir_path + "/" + std::string(name));
            } else {
                ++count;
            }
        }
        ::closedir(dir);
    }
    return count;
}

} // namespace

// The first call builds the object, and the language makes concurrent first calls wait for it. It
// is never deleted, so a thread that is still running while the process exits can go on bumping
// its counters.
const ServiceMetrics& service_metrics() {
    static const ServiceMetrics* const instance = new ServiceMetrics(make());
    return *instance;
}

void add_service_metrics(const std::string& root_path) {
    (void)service_metrics();
    // A queue file stays in its directory until its job ends, so this figure includes the files
    // whose jobs are running now. The lambda holds its own copy of the path, because it runs at
    // later scrapes, long after this call and its argument are gone.
    metrics::gauge_at_scrape(
        "glimmerbox_queue_files_waiting",
        "Files in the queue directory: events not yet done by the worker.",
        [queue_dir = tool::join_path(root_path, "tmp/queue")] { return queue_files(queue_dir); });
    metrics::gauge_at_scrape("glimmerbox_vips_tracked_memory_bytes",
                             "Memory the image library has allocated for pixels.",
                             [] { return static_cast<double>(platform::image::tracked_memory()); });
}

} // namespace service
