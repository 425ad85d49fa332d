#pragma once

// Reconciliation: makes the thumbnail bucket match its source buckets again after lost
// notifications. Both sides are listed page by page and merged by thumbnail key; a missing or
// stale thumbnail is made through ThumbImg, a thumbnail that no source explains goes through
// DelThumb, so every change logs the lines of a notification's job.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/image/work_gate.h"
#include "service/settings.h"

namespace service {

// What one pass did with one bucket. For the thumbnail bucket `made` stays 0; for a source
// bucket `removed` does.
struct BucketCounts {
    std::string bucket;
    bool thumbnails = false; // the thumbnail bucket
    std::uint64_t seen = 0;
    std::uint64_t made = 0;    // with a dry run: would be made
    std::uint64_t removed = 0; // with a dry run: would be removed
    std::uint64_t failed = 0;
    // Sources no thumbnail is made of, objects of the thumbnail bucket that are no thumbnail
    // or were written while the pass ran.
    std::uint64_t skipped = 0;
};

struct ReconcileOptions {
    // Source buckets; each must be a valid bucket name other than the thumbnail bucket.
    std::vector<std::string> buckets;
    bool dry_run = false;
    // The install's root with its trailing "/": thumbnails are made under its tmp folder.
    std::string root_path;
    // Receives the dry run's lines and the progress lines; none when empty.
    std::function<void(const std::string&)> print;
    // A progress line this often (0: none).
    std::chrono::seconds progress_every{0};
    // Set by another thread to end the pass early: no new work starts, running work ends.
    const std::atomic<bool>* stop = nullptr;
    // The admission to picture work the thumbnails go through; a pass that makes thumbnails
    // (not a dry run) needs it.
    platform::image::WorkGate* gate = nullptr;
};

struct ReconcileReport {
    std::vector<BucketCounts> buckets; // the sources in order, then the thumbnail bucket
    // Set when a listing failed: the pass ended there.
    std::string error;
    bool stopped = false;

    // Whether anything failed: a listing or a thumbnail's work.
    bool failed() const;
};

// One pass over `options.buckets` and `settings.thumbbucket` on `settings.reconcile_endpoint`,
// at most `settings.work_thread` thumbnails at a time. Fails before listing anything when the
// settings cannot serve a pass (no thumbnail bucket, endpoint or buckets, a bad bucket name).
platform::Result<ReconcileReport> reconcile_pass(const Settings& settings,
                                                 const ReconcileOptions& options);

// "reconcile <bucket>: N objects seen, N thumbnails made, N removed, N failed, N skipped"
std::string summary_line(const BucketCounts& counts, bool dry_run);

} // namespace service
