#pragma once

// The counts the service keeps for the operator. Made on first use (after main has decided
// whether metrics are on); bumping one is an atomic add.

#include <string>

#include "platform/metrics/metrics.h"

namespace service {

struct ServiceMetrics {
    using Counter = platform::metrics::Counter;
    using Gauge = platform::metrics::Gauge;
    using Histogram = platform::metrics::Histogram;

    // Bucket events.
    Counter notifications_received; // decoded by the webhook
    Counter notifications_queued;   // written to the queue directory
    Counter notifications_unstored; // answered 503: no queue file could be written
    Counter queue_files_taken;      // decoded by the worker and handed to a job
    Gauge jobs_running;
    // What each record of a job came to.
    Counter thumbnail_made;
    Counter thumbnail_skipped; // not a picture or video the service thumbnails
    Counter thumbnail_failed;
    Counter thumbnail_removed;
    // Callback POSTs.
    Counter callback_ok;         // answered 200
    Counter callback_bad_status; // answered with another status
    Counter callback_no_reply;   // no usable reply: refused, broken, timed out
    Counter callback_dropped;    // never sent: the waiting line was full
    // Image proxy.
    Counter cache_hits;
    Counter cache_misses;
    Counter cache_written_bytes;
    Counter cache_removed; // by the daily clean-up
    Counter cache_evicted; // least recently used, to stay under proxy_cache_max_size
    Counter upstream_errors;
    // The shared cache in a bucket (proxy_shared_cache).
    Counter shared_cache_hits;
    Counter shared_cache_misses;
    Counter shared_cache_errors; // no answer in time, refused, or an error status
    Counter shared_cache_read_bytes;
    Counter shared_cache_written_bytes;
    Counter shared_cache_dropped_writes; // queue full, paused after a failure, or failed
    // Variants made at upload time (proxy_prerender).
    Counter prerender_made;    // cache files written
    Counter prerender_dropped; // pictures not queued: the queue was full
    Counter prerender_failed;  // pictures whose fetch or work failed
    // Where a proxy miss's time goes, stage by stage (seconds): the upstream download, the wait
    // for a picture slot, the header, decoding with the resize (one streaming pass), the turn,
    // the encoder and the cache write.
    struct ProxyStages {
        Histogram receive, wait, header, decode_resize, turn, encode, cache_write;
    } proxy_stages;
    // Picture work (decode, resize, encode) under the process-wide bound.
    Gauge image_work_running;
    Gauge image_work_waiting;
    // The stream as queue (queue_backend = nats).
    Gauge nats_connected; // 1 while connected
    Counter nats_fetched;
    Counter nats_acked;
    Counter nats_naked;
    Counter nats_terminated;
    Counter nats_redelivered; // fetched messages delivered before
};

const ServiceMetrics& service_metrics();

// Called once at start when metrics are on: makes the handles now, so that every series shows
// (at 0) from the first scrape, and adds the gauges read at scrape time: files waiting in the
// queue directory of the install at `root_path` and the image library's tracked memory.
void add_service_metrics(const std::string& root_path);

} // namespace service
