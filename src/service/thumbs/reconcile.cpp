/*
 * Merges sorted bucket listings by thumbnail key on the calling thread and hands the changes they
 * call for to a thread pool. reconcile_pass checks the settings, opens one client and builds a
 * Pass, whose merge() takes the smallest key left in the listings, gathers what stands under it
 * and lets decide() make, remove or leave alone. SourceStream reorders a bucket's listing so that
 * one look ahead per bucket is enough. Jobs and merge share the counts in report_, so run() waits
 * for the jobs before it gives the report away. A listing error or a stop ends the merge early,
 * but work already submitted still finishes.
 */
#include "service/thumbs/reconcile.h"

#include <climits>
#include <mutex>
#include <optional>
#include <queue>
#include <semaphore>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/log/logger.h"
#include "platform/s3/escape.h"
#include "platform/s3/list_objects.h"
#include "service/thumbs/origin_client.h"
#include "service/thumbs/thumbnail.h"
#include "structs/event_key.h"

namespace service {

namespace {

using platform::log::outside_text;
using platform::s3::BucketListing;
using platform::s3::ListedObject;
using Time = std::chrono::system_clock::time_point;

// A source object under the key its thumbnail has.
struct Candidate {
    std::string thumb_key;
    std::string key;
    Time modified;
    // Index of the source bucket in ReconcileOptions::buckets and, as Pass fills both in the same
    // order, in report_.buckets too.
    std::size_t bucket = 0;
};

// std::priority_queue keeps the greatest element on top, so the comparison is reversed to have the
// smallest thumbnail key there.
struct LaterKey {
    bool operator()(const Candidate& a, const Candidate& b) const {
        return a.thumb_key > b.thumb_key;
    }
};

// The objects of one source bucket that get thumbnails, in the order of their thumbnail keys.
// A video's thumbnail key (key + ".png") sorts after keys that follow the video's own, so videos
// wait in `held` until the listing has passed their thumbnail key. Those waiting are prefixes of
// the current key, so few wait at once.
class SourceStream {
public:
    SourceStream(const OriginClient& client, std::string bucket, std::size_t index,
                 BucketCounts& counts)
        : listing_(client, std::move(bucket)), index_(index), counts_(&counts) {}

    // Looks at the next candidate without using it up; null means the bucket is done. The pointer
    // leads into head_, so its content is gone after take(). After an error pulled_ stays false,
    // and a further call would ask the listing again.
    platform::Result<const Candidate*> peek() {
        if (!pulled_) {
            auto next = pull();
            if (!next) {
                return tl::unexpected(std::move(next.error()));
            }
            head_ = std::move(*next);
            pulled_ = true;
        }
        return head_ ? &*head_ : nullptr;
    }

    // Call only after peek() has returned a candidate: head_ is dereferenced unchecked. Clearing
    // pulled_ makes the next peek() fetch the one that follows.
    Candidate take() {
        pulled_ = false;
        return std::move(*head_);
    }

private:
    // Videos wait only while the current key starts with their own key, and a key of n bytes has
    // no more than n such beginnings. More waiting videos than a key can have bytes means the
    // listing is not in key order.
    static constexpr std::size_t kMaxHeld = platform::s3::kMaxKeyBytes;

    // Takes listed objects until one yields a candidate, or returns nothing at the end. The order
    // holds because std::string compares bytes as unsigned values, as S3 orders the keys of a
    // listing.
    platform::Result<std::optional<Candidate>> pull() {
        for (;;) {
            auto raw = listing_.peek();
            if (!raw) {
                return tl::unexpected(std::move(raw.error()));
            }
            // A waiting video goes out once no later object can sort before its thumbnail key.
            // With a.mp4 held as a.mp4.png, the object a.mp4.jpg is still handled first, while
            // a.mp4.zip or the end of the listing lets the video out. The listed object is only
            // peeked at here, so it is looked at again on the next round.
            if (!held_.empty() && (*raw == nullptr || held_.top().thumb_key <= (*raw)->key)) {
                // top() gives a const reference that pop() ends, hence the copy.
                Candidate video = held_.top();
                held_.pop();
                return video;
            }
            if (*raw == nullptr) {
                // Reached only with held_ empty, so no video is lost at the end of the listing.
                return std::nullopt;
            }
            // peek() has just shown an object, so the result of next() is used without another
            // check.
            ListedObject object = std::move(**listing_.next());
            ++counts_->seen;
            const std::string extension = platform::ascii_lower(structs::key_extension(object.key));
            if (extension == ".mp4") {
                // The braces fix the order of evaluation from left to right: the thumbnail key is
                // worked out before object.key is moved away.
                held_.push({thumb_key(object.key, extension), std::move(object.key),
                            object.last_modified, index_});
                if (held_.size() > kMaxHeld) {
                    return platform::fail("ListObjectsV2: too many videos waiting for their key");
                }
                continue;
            }
            if (!structs::is_picture_extension(extension)) {
                ++counts_->skipped;
                continue;
            }
            // A picture's thumbnail has the picture's own key, so both fields get the same text
            // and the listing's order needs no change.
            std::string key = object.key;
            return Candidate{std::move(key), std::move(object.key), object.last_modified, index_};
        }
    }

    BucketListing listing_;
    std::size_t index_;
    BucketCounts* counts_;
    std::priority_queue<Candidate, std::vector<Candidate>, LaterKey> held_;
    std::optional<Candidate> head_;
    bool pulled_ = false;
};

// A key a thumbnail can have: the thumbnail bucket's other objects are not ours to remove.
bool thumbnail_shaped(std::string_view key) {
    // The same test, in lower case, that pull() puts to a picture source, so an upper-case
    // extension counts here as well.
    return structs::is_picture_extension(platform::ascii_lower(structs::key_extension(key)));
}

// A record as a notification from the reconciled server would carry it.
structs::Records record_for(const std::string& endpoint, const std::string& bucket,
                            std::string_view key) {
    structs::Records record;
    record.EventName = "s3:ObjectCreated:Put";
    record.S3.Bucket.Name = bucket;
    // The key in an S3 event is URL-encoded, so a listed key has to be encoded before it can stand
    // in a record.
    record.S3.Object.Key = platform::s3::uri_encode(key, false);
    record.ResponseElements.XMinioOriginEndpoint = endpoint;
    return record;
}

// Runs thumbnail work `limit` at a time; submit waits for a free slot, so nothing queues.
class Jobs {
public:
    // `limit` must be above 0: with no slot the first submit would wait forever. It sizes the
    // slots and the threads alike, so a job that got a slot also finds a thread.
    explicit Jobs(int limit) : slots_(limit), pool_(static_cast<std::size_t>(limit)) {}
    ~Jobs() { pool_.join(); }
    Jobs(const Jobs&) = delete;
    Jobs& operator=(const Jobs&) = delete;

    // Blocks the merge while the slots are taken. This holds the listings back to the speed of the
    // thumbnail work, so the memory for pending records does not grow with the bucket.
    template <class F> void submit(F work) {
        slots_.acquire();
        boost::asio::post(pool_, [this, work = std::move(work)]() mutable {
            work();
            slots_.release();
        });
    }
    // Ends the pool for good: nothing submitted afterwards would run. The destructor joins again,
    // which then finds no threads left.
    void wait() { pool_.join(); }

private:
    std::counting_semaphore<INT_MAX> slots_;
    // Declared after slots_ and therefore destroyed before it, as the jobs release their slots
    // from the pool's threads.
    boost::asio::thread_pool pool_;
};

// The state of one pass. It keeps references to the settings, the options and the client, and its
// jobs keep `this`, so it must stay in place until run() returns.
class Pass {
public:
    // `client` lists both sides and must outlive the pass.
    Pass(const Settings& settings, const ReconcileOptions& options, const OriginClient& client)
        : settings_(settings), options_(options), started_(std::chrono::system_clock::now()),
          jobs_(settings.work_thread), thumbs_(client, settings.thumbbucket) {
        for (const auto& bucket : options.buckets) {
            report_.buckets.push_back({bucket, false});
        }
        // The thumbnail bucket has to come last: thumbs() finds it with back(), and the indexes
        // before it belong to the sources.
        report_.buckets.push_back({settings.thumbbucket, true});
        // The counts are in place: the streams keep pointers into them.
        for (std::size_t i = 0; i < options.buckets.size(); ++i) {
            sources_.emplace_back(client, options.buckets[i], i, report_.buckets[i]);
        }
        last_progress_ = std::chrono::steady_clock::now();
    }

    // Can be called once, since it joins the pool and moves the report out. The wait comes before
    // the move because running jobs still write to report_.buckets. Counts gathered before a
    // listing error stay in the report.
    ReconcileReport run() {
        if (auto merged = merge(); !merged) {
            report_.error = merged.error().message;
            LOG_ERROR("Reconcile listing error:{}", report_.error);
        }
        jobs_.wait();
        return std::move(report_);
    }

private:
    BucketCounts& thumbs() { return report_.buckets.back(); }

    // Handles one thumbnail key per round. The error it returns is a listing's; a thumbnail that
    // fails is only counted by its job.
    platform::Status merge() {
        for (;;) {
            // Checked once per key, so a stop takes effect after the current key is decided. It
            // returns success: a stopped pass has no error of its own.
            if (options_.stop != nullptr && options_.stop->load()) {
                report_.stopped = true;
                return {};
            }
            // Finds the smallest key among the heads. It is a copy, since take() below empties the
            // candidate it came from.
            std::optional<std::string> key;
            for (auto& source : sources_) {
                auto head = source.peek();
                if (!head) {
                    return tl::unexpected(std::move(head.error()));
                }
                if (*head != nullptr && (!key || (*head)->thumb_key < *key)) {
                    key = (*head)->thumb_key;
                }
            }
            auto thumb_head = thumbs_.peek();
            if (!thumb_head) {
                return tl::unexpected(std::move(thumb_head.error()));
            }
            if (*thumb_head != nullptr && (!key || (*thumb_head)->key < *key)) {
                key = (*thumb_head)->key;
            }
            if (!key) {
                return {};
            }
            std::vector<Candidate> group;
            for (auto& source : sources_) {
                // One bucket can give several sources for a key: the video a.mp4 and a picture
                // a.mp4.png both lead to a.mp4.png. Both must be taken now, or the second would
                // form a group of its own in the next round, without its thumbnail.
                for (;;) {
                    auto head = source.peek();
                    if (!head) {
                        return tl::unexpected(std::move(head.error()));
                    }
                    if (*head == nullptr || (*head)->thumb_key != *key) {
                        break;
                    }
                    group.push_back(source.take());
                }
            }
            // Stays empty when the thumbnail listing is already past this key or at its end, which
            // decide() reads as a missing thumbnail.
            std::optional<ListedObject> thumb;
            if (*thumb_head != nullptr && (*thumb_head)->key == *key) {
                thumb = std::move(**thumbs_.next());
                ++thumbs().seen;
            }
            decide(*key, group, thumb);
            progress();
        }
    }

    void decide(const std::string& key, const std::vector<Candidate>& group,
                const std::optional<ListedObject>& thumb) {
        // With no source the key can only have come from the thumbnail listing, so `thumb` is set
        // and may be dereferenced.
        if (group.empty()) {
            // A thumbnail written while the pass runs may belong to a source listed too early.
            if (!thumbnail_shaped(key) || thumb->last_modified >= started_) {
                ++thumbs().skipped;
                return;
            }
            remove(key);
            return;
        }
        // Sources in several buckets (or a picture and a video) share the key: the newest
        // one's thumbnail is the one a notification would have left last.
        const Candidate* newest = &group.front();
        for (const auto& candidate : group) {
            // On equal times the earlier candidate stays, which is the one from the bucket named
            // first in the options.
            if (candidate.modified > newest->modified) {
                newest = &candidate;
            }
        }
        // Equal times count as up to date: for a source of 10:00:05 a thumbnail of 10:00:05 is
        // kept and one of 10:00:04 is made anew.
        if (thumb && thumb->last_modified >= newest->modified) {
            return;
        }
        make(*newest, thumb ? "stale" : "missing");
    }

    void make(const Candidate& source, std::string_view why) {
        // The job below keeps this reference. It stays valid because report_.buckets does not grow
        // after the constructor.
        BucketCounts& counts = report_.buckets[source.bucket];
        if (options_.dry_run) {
            ++counts.made;
            say(fmt::format("would make the thumbnail of {}/{} ({})", counts.bucket,
                            outside_text(source.key, 1024), why));
            return;
        }
        // The record is built here and owned by the job, as `source` lives in the group that
        // merge() drops at the end of the round.
        jobs_.submit([this,
                      record = record_for(settings_.reconcile_endpoint, counts.bucket, source.key),
                      &counts] {
            // Starts as failed, so a return that leaves `result` untouched counts as a failure.
            // The gate can be dereferenced because reconcile_pass refuses a null one except for a
            // dry run, which has returned above.
            ThumbResult result = ThumbResult::failed;
            (void)ThumbImg(settings_, *options_.gate, options_.root_path, record, result);
            const std::lock_guard lock(counts_mutex_);
            (result == ThumbResult::made      ? counts.made
             : result == ThumbResult::skipped ? counts.skipped
                                              : counts.failed)++;
        });
    }

    void remove(const std::string& key) {
        if (options_.dry_run) {
            ++thumbs().removed;
            say(fmt::format("would remove {}/{} (no source)", thumbs().bucket,
                            outside_text(key, 1024)));
            return;
        }
        // DelThumb deletes the thumbnail of a source named like it: the key itself.
        jobs_.submit(
            [this, record = record_for(settings_.reconcile_endpoint, thumbs().bucket, key)] {
                ThumbResult result = ThumbResult::failed;
                (void)DelThumb(settings_, record, result);
                const std::lock_guard lock(counts_mutex_);
                (result == ThumbResult::removed ? thumbs().removed : thumbs().failed)++;
            });
    }

    void say(const std::string& line) {
        if (options_.print) {
            const std::lock_guard lock(counts_mutex_);
            options_.print(line);
        }
    }

    // Called by the merge after each key, so no line comes while submit() waits for a slot.
    void progress() {
        if (options_.progress_every.count() <= 0 || !options_.print) {
            return;
        }
        // The steady clock keeps the spacing even when the system time is set.
        const auto now = std::chrono::steady_clock::now();
        if (now - last_progress_ < options_.progress_every) {
            return;
        }
        last_progress_ = now;
        const std::lock_guard lock(counts_mutex_);
        std::uint64_t seen = 0;
        std::uint64_t made = 0;
        std::uint64_t removed = 0;
        std::uint64_t failed = 0;
        for (const auto& counts : report_.buckets) {
            seen += counts.seen;
            made += counts.made;
            removed += counts.removed;
            failed += counts.failed;
        }
        options_.print(fmt::format("reconcile: {} objects seen so far, {} thumbnails made, {} "
                                   "removed, {} failed",
                                   seen, made, removed, failed));
    }

    const Settings& settings_;
    const ReconcileOptions& options_;
    const Time started_;
    ReconcileReport report_;
    // Guards the counts the jobs change, and the printer.
    std::mutex counts_mutex_;
    std::chrono::steady_clock::time_point last_progress_;
    // Declared after the report and the mutex, so its destructor joins the jobs while both still
    // exist.
    Jobs jobs_;
    BucketListing thumbs_;
    std::vector<SourceStream> sources_;
};

} // namespace

// A stopped pass is no failure in itself; callers that care must look at `stopped`.
bool ReconcileReport::failed() const {
    if (!error.empty()) {
        return true;
    }
    for (const auto& counts : buckets) {
        if (counts.failed > 0) {
            return true;
        }
    }
    return false;
}

// For 12 objects seen, 3 made and 9 skipped in photos, a dry run gives "dry run: reconcile photos:
// 12 objects seen, 3 thumbnails to be made, 0 to be removed, 0 failed, 9 skipped".
std::string summary_line(const BucketCounts& counts, bool dry_run) {
    return fmt::format("{}reconcile {}{}: {} objects seen, {} thumbnails {}made, {} {}removed, "
                       "{} failed, {} skipped",
                       dry_run ? "dry run: " : "", counts.bucket,
                       counts.thumbnails ? " (thumbnails)" : "", counts.seen, counts.made,
                       dry_run ? "to be " : "", counts.removed, dry_run ? "to be " : "",
                       counts.failed, counts.skipped);
}

// An error result means that the pass never began. A listing that fails midway still gives a
// report, so callers must check failed() as well.
platform::Result<ReconcileReport> reconcile_pass(const Settings& settings,
                                                 const ReconcileOptions& options) {
    if (settings.thumbbucket.empty() || settings.reconcile_endpoint.empty()) {
        return platform::fail(platform::ErrorKind::refused,
                              "reconcile needs thumbbucket and reconcile_endpoint");
    }
    if (options.buckets.empty()) {
        return platform::fail(platform::ErrorKind::refused,
                              "reconcile needs source buckets (reconcile_buckets or --bucket)");
    }
    if (!options.dry_run && options.gate == nullptr) {
        return platform::fail(platform::ErrorKind::refused,
                              "reconcile needs the admission to picture work");
    }
    // The thumbnail bucket must not be a source, or its thumbnails would be taken for sources of
    // themselves and none would ever lack one.
    for (const auto& bucket : options.buckets) {
        if (!structs::valid_bucket_name(bucket) || bucket == settings.thumbbucket) {
            return platform::fail(platform::ErrorKind::refused,
                                  "reconcile: " + outside_text(bucket, 256) +
                                      " is no source bucket name");
        }
    }
    // The client every thumbnail of the pass gets too: the credential chain of the uploads.
    structs::Records origin;
    origin.ResponseElements.XMinioOriginEndpoint = settings.reconcile_endpoint;
    auto client = newOriginClient(settings.allowed_origins, origin);
    if (!client) {
        return tl::unexpected(std::move(client.error()));
    }
    LOG_INFO("Reconcile pass begins:{}", client->endpoint().origin());
    Pass pass(settings, options, *client);
    ReconcileReport report = pass.run();
    for (const auto& counts : report.buckets) {
        LOG_INFO("{}", summary_line(counts, options.dry_run));
    }
    LOG_INFO("Reconcile pass ends:{}", report.failed() ? "with failures" : "ok");
    return report;
}

} // namespace service
