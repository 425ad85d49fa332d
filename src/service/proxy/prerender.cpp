/*
 * Fills the proxy cache ahead of requests from one detached worker thread. Callers put bucket and
 * key into a bounded queue; the worker takes them from the front, builds the upstream URL and lets
 * make_ahead fetch the picture and keep its variants. Queue, mutex and stop flag live in an object
 * shared by the owner and the thread, so either may go first. A stop is final: it empties the
 * queue, refuses later additions and cancels the work under way. The settings are checked before a
 * thread is started.
 */
#include "service/proxy/prerender.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/log/logger.h"
#include "service/image_work.h"
#include "service/proxy/proxy_fetch.h"
#include "service/proxy/proxy_parts.h"
#include "service/proxy/proxy_purge.h"
#include "service/service_metrics.h"
#include "service/settings.h"

namespace service {

using platform::log::outside_text;

// The queue and the worker's state; the worker holds it too, so that it outlives every owner
// while the worker still runs.
class Prerender::Work {
public:
    Work(AheadWork work, std::shared_ptr<ProxyParts> parts)
        : work_(std::move(work)), parts_(std::move(parts)) {
        // Replaces whatever callback the caller set, so a stop also reaches a fetch or decode
        // under way. Capturing this holds because work_ is a member of the same object, which its
        // mutex keeps from being copied or moved.
        work_.cancelled = [this] { return stopping_.load(); };
    }

    void add(std::string bucket, std::string key) {
        {
            std::lock_guard lock(mutex_);
            // Checked under the mutex, so nothing can enter the queue after stop() has cleared it.
            if (stopping_) {
                return;
            }
            // The picture being made has already left the queue, so a new notification for it is
            // queued again. Duplicates are looked for before the limit, so that one arriving at a
            // full queue is not counted as dropped.
            for (const auto& queued : queue_) {
                // Made once, from the bytes it has when its turn comes.
                if (queued.first == bucket && queued.second == key) {
                    return;
                }
            }
            if (queue_.size() >= kPrerenderQueue) {
                service_metrics().prerender_dropped.inc();
                return;
            }
            queue_.emplace_back(std::move(bucket), std::move(key));
        }
        changed_.notify_one();
    }

    void stop() {
        {
            // The flag is atomic, yet it is set under the mutex: otherwise the worker could find
            // it false, miss the notification and then sleep for good.
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        changed_.notify_all();
    }

    void run() {
        for (;;) {
            std::pair<std::string, std::string> next;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // A stop wins over queued entries.
                if (stopping_) {
                    return;
                }
                // The entry is moved out and the lock released before the slow work, so add()
                // never waits for a download or an encode.
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            make(next.first, next.second);
        }
    }

private:
    void make(const std::string& bucket, const std::string& key) const {
        // Asked for again with each picture, while the widths and formats in work_ stay those
        // given at the start.
        const auto current = settings();
        const std::string url =
            object_upstream_url(current->proxy_domain, current->proxy_prefix, bucket, key);
        auto done = make_ahead(*current, *parts_, url, work_);
        // Cancelled work comes back as an error, so the flag is looked at before anything is
        // counted or logged as a failure.
        if (!done && stopping_) {
            return; // given up for the stop, not failed
        }
        // make_ahead gives up at the first variant that fails. Those it kept before stay in the
        // cache but are not added to prerender_made.
        if (!done) {
            service_metrics().prerender_failed.inc();
            LOG_ERROR("Prerender error[{}/{}]:{}", outside_text(bucket), outside_text(key),
                      outside_text(done.error().message));
            return;
        }
        // Zero is no failure: the variants were fresh in the cache already, or the picture is of a
        // type the proxy passes through.
        if (done->made > 0) {
            service_metrics().prerender_made.inc(static_cast<double>(done->made));
            LOG_INFO("Prerendered {} proxy cache files of {}/{}", done->made, outside_text(bucket),
                     outside_text(key));
        }
    }

    AheadWork work_;
    // Shared ownership, since the detached thread may still use the parts after the owner has let
    // go of them.
    const std::shared_ptr<ProxyParts> parts_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::string, std::string>> queue_;
    // Atomic because the cancel callback and make() read it without the mutex.
    std::atomic<bool> stopping_{false};
};

Prerender::Prerender(AheadWork work, std::shared_ptr<ProxyParts> parts)
    : work_(std::make_shared<Work>(std::move(work), std::move(parts))) {
    // Detached: a stop only ends the loop, and the worker keeps what it reads.
    std::thread([work = work_] { work->run(); }).detach();
}

Prerender::~Prerender() {
    stop();
}

// The views are copied into strings here, as the queue keeps them beyond this call.
void Prerender::add(std::string_view bucket, std::string_view key) {
    work_->add(std::string(bucket), std::string(key));
}

// Does not wait for the worker to end. A second call, as from the destructor after an explicit
// stop, finds nothing left to clear.
void Prerender::stop() {
    work_->stop();
}

platform::Result<std::shared_ptr<Prerender>> start_prerender(const Settings& settings,
                                                             std::shared_ptr<ProxyParts> parts) {
    if (!settings.proxy_prerender) {
        return nullptr;
    }
    const auto needs = [](std::string_view what) {
        return platform::fail("proxy_prerender = on needs " + std::string(what));
    };
    if (settings.proxy_variants.widths.empty()) {
        return needs("proxy_widths: the widths to make ahead are those a request may ask for");
    }
    if (settings.proxy_prefix.empty() || settings.proxy_domain.empty()) {
        return needs("the image proxy (proxy_prefix and proxy_domain)");
    }
    if (settings.proxy_cache_times <= 0) {
        return needs("proxy_cache_times: what is made ahead is kept in the proxy cache");
    }
    if (settings.thumbbucket.empty()) {
        return needs("thumbbucket: creation notifications are worked on only while the event "
                     "queue runs");
    }
    if (image_threads(settings) < 2) {
        return needs("image_threads of 2 or more: work done ahead never takes the last slot of "
                     "picture work");
    }
    // Each width is combined with each format: three widths with webp and avif both on make up to
    // nine cache files per picture.
    AheadWork work;
    work.field = settings.proxy_action_field_name;
    work.widths = settings.proxy_variants.widths;
    work.formats = {ProxyFormat::own};
    if (settings.proxy_variants.webp) {
        work.formats.push_back(ProxyFormat::webp);
    }
    if (settings.proxy_variants.avif) {
        work.formats.push_back(ProxyFormat::avif);
    }
    return std::make_shared<Prerender>(std::move(work), std::move(parts));
}

} // namespace service
