/*
 * Reads cached pictures from an S3 bucket on the caller's thread and writes them from one
 * background thread fed by a bounded queue. Lookups, writes and deletions report their outcome
 * through failed() and answered(), which drive a shared pause that keeps callers from waiting on a
 * bucket that is down. The pause state is guarded by health_mutex_ and the queue by queue_mutex_;
 * the two are not held together, and neither is held during a call to the bucket.
 */
#include "service/proxy/shared_cache.h"

#include <algorithm>
#include <atomic>

#include "platform/http_client/http_client.h"
#include "platform/log/logger.h"
#include "platform/s3/credentials.h"
#include "platform/s3/endpoint.h"
#include "service/cache/cache_store.h"
#include "service/service_metrics.h"
#include "service/settings.h"

namespace service {

namespace {

// "ab/cd/<key><suffix>": the last three parts of a local cache file's path.
std::optional<std::string> cache_name_of(const std::string& cache_path) {
    // Steps back over three slashes: "/cache/ab/cd/k.webp" gives "ab/cd/k.webp". A slash must
    // stand before the first of the three parts, so a bare "ab/cd/k.webp" yields nothing.
    std::size_t at = cache_path.size();
    for (int parts = 0; parts < 3; ++parts) {
        // At 0, `at - 1` would wrap round to the largest value and rfind would search the whole
        // path again.
        if (at == 0) {
            return std::nullopt;
        }
        at = cache_path.rfind('/', at - 1);
        if (at == std::string::npos) {
            return std::nullopt;
        }
    }
    std::string name = cache_path.substr(at + 1);
    if (!is_cache_file_name(name)) {
        return std::nullopt;
    }
    return name;
}

} // namespace

SharedCache::SharedCache(platform::s3::Client client, SharedCacheSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {
    // Started in the body, once the members that write_loop uses have been initialised.
    writer_ = std::thread([this] { write_loop(); });
}

SharedCache::~SharedCache() {
    {
        // Set under the mutex so that the writer cannot miss it between testing its condition and
        // going to sleep. The join below then waits for a write already under way.
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_cv_.notify_all();
    if (writer_.joinable()) {
        writer_.join();
    }
}

std::string SharedCache::object_key(std::string_view name) const {
    // No separator is added, so the prefix has to bring its own "/": "p/" and "ab/cd/k" make
    // "p/ab/cd/k".
    return settings_.prefix + std::string(name);
}

bool SharedCache::paused() {
    std::lock_guard lock(health_mutex_);
    // failing_ stays set when the time has passed: calls then try the bucket again, and their
    // outcome either clears the flag or starts a new pause.
    return failing_ && std::chrono::steady_clock::now() < resume_at_;
}

void SharedCache::failed(const std::string& what, const std::string& error) {
    service_metrics().shared_cache_errors.inc();
    std::lock_guard lock(health_mutex_);
    // Each failure moves the end of the pause, but only the first of an outage is logged. With a
    // 5000 ms pause, failures at 0 and 5200 ms pause until 5000 and then until 10200 ms.
    resume_at_ = std::chrono::steady_clock::now() + settings_.pause_after_failure;
    if (!failing_) {
        failing_ = true;
        LOG_ERROR("Shared cache error:{} {}: skipped for {} ms at a time until it answers again",
                  what, error, settings_.pause_after_failure.count());
    }
}

void SharedCache::answered() {
    std::lock_guard lock(health_mutex_);
    if (failing_) {
        failing_ = false;
        LOG_INFO("Shared cache answers again");
    }
}

std::optional<std::string> SharedCache::get(std::string_view name) {
    const auto& metrics = service_metrics();
    // A lookup skipped by the pause counts as neither a hit nor a miss.
    if (paused()) {
        return std::nullopt;
    }
    auto url = client_.presign_get(settings_.bucket, object_key(name), std::chrono::seconds(300));
    if (!url) {
        failed("sign", url.error().message);
        return std::nullopt;
    }
    platform::http_client::GetOptions options;
    options.time_limit = settings_.timeout;
    options.limits.connect_timeout = settings_.timeout;
    options.limits.max_body_bytes = settings_.max_object_bytes;
    options.same_origin_only = true;
    auto reply = platform::http_client::general().get(*url, options);
    if (!reply) {
        failed("GET", reply.error().message);
        return std::nullopt;
    }
    // A missing object is a healthy answer, so it ends an outage; any other status but 200 starts
    // or extends one.
    if (reply->status == 404) {
        answered();
        metrics.shared_cache_misses.inc();
        return std::nullopt;
    }
    if (reply->status != 200) {
        failed("GET", "status " + std::to_string(reply->status));
        return std::nullopt;
    }
    answered();
    metrics.shared_cache_hits.inc();
    metrics.shared_cache_read_bytes.inc(static_cast<double>(reply->body.size()));
    return std::move(reply->body);
}

bool SharedCache::put_later(std::string name, std::string bytes) {
    if (!paused()) {
        std::lock_guard lock(queue_mutex_);
        // Both bounds are tested under the same lock as the insertion, so concurrent callers
        // cannot overshoot them together. With a 64 MiB bound and 60 MiB queued, 4 MiB more is
        // accepted and 5 MiB is dropped.
        if (!stopping_ && queue_.size() < settings_.queue_entries &&
            queued_bytes_ + bytes.size() <= settings_.queue_bytes) {
            // Counted before `bytes` is moved from. queued_bytes_ must equal the sum of the queued
            // contents, so each removal from the queue subtracts its entry's size.
            queued_bytes_ += bytes.size();
            queue_.emplace_back(std::move(name), std::move(bytes));
            queue_cv_.notify_one();
            return true;
        }
    }
    service_metrics().shared_cache_dropped_writes.inc();
    return false;
}

platform::Status SharedCache::remove(const std::vector<std::string>& names) {
    {
        // A write queued before the purge must not bring the old picture back.
        std::lock_guard lock(queue_mutex_);
        std::erase_if(queue_, [&](const auto& entry) {
            const bool named = std::find(names.begin(), names.end(), entry.first) != names.end();
            if (named) {
                queued_bytes_ -= entry.second.size();
            }
            return named;
        });
    }
    for (const auto& name : names) {
        // Deleting an object that is not there succeeds.
        if (auto deleted = client_.delete_object(settings_.bucket, object_key(name)); !deleted) {
            // Stops at the first failure; the names after it are not tried.
            failed("DELETE", deleted.error().message);
            return deleted;
        }
    }
    answered();
    return {};
}

void SharedCache::write_loop() {
    for (;;) {
        std::pair<std::string, std::string> entry;
        {
            std::unique_lock lock(queue_mutex_);
            queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Tested before the queue is touched, so a stop leaves the waiting writes undone
            // instead of delaying the destructor by one upload after another.
            if (stopping_) {
                return;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
            queued_bytes_ -= entry.second.size();
        }
        // The pause may have begun after this entry was queued. The entry is dropped, not put
        // back, so an outage drains the queue.
        if (paused()) {
            service_metrics().shared_cache_dropped_writes.inc();
            continue;
        }
        auto stored = client_.put_object(settings_.bucket, object_key(entry.first), entry.second,
                                         "application/octet-stream");
        if (!stored) {
            failed("PUT", stored.error().message);
            service_metrics().shared_cache_dropped_writes.inc();
            continue;
        }
        answered();
        service_metrics().shared_cache_written_bytes.inc(static_cast<double>(entry.second.size()));
    }
}

platform::Result<std::shared_ptr<SharedCache>> make_shared_cache(const Settings& settings) {
    if (settings.shared_cache_bucket.empty()) {
        // A null pointer here is a success meaning "not configured", so callers must test the
        // pointer as well as the result.
        return nullptr;
    }
    auto endpoint = platform::s3::parse_endpoint(settings.shared_cache_endpoint);
    if (!endpoint) {
        return tl::unexpected(endpoint.error());
    }
    auto config = platform::s3::load_config(platform::s3::process_environment());
    if (!config) {
        return platform::fail("proxy_shared_cache: " + config.error().message);
    }
    platform::s3::ClientOptions options;
    options.signing_region = config->region;
    // One attempt, within the time limit: the next request or write tries again.
    options.max_attempts = 1;
    options.transport.connect_timeout_ms = settings.shared_cache_timeout.count();
    // The stall limit takes whole seconds, rounded down but at least 1: 2500 ms gives 2, and 500
    // ms gives 1 instead of 0.
    options.transport.stall_seconds =
        std::max<long>(1, static_cast<long>(settings.shared_cache_timeout.count() / 1000));
    auto made = std::make_shared<SharedCache>(
        platform::s3::Client(std::move(*endpoint), std::move(*config), platform::system_clock(),
                             std::move(options)),
        SharedCacheSettings{.bucket = settings.shared_cache_bucket,
                            .prefix = settings.shared_cache_prefix,
                            .timeout = settings.shared_cache_timeout,
                            .max_object_bytes = settings.max_source_bytes});
    LOG_INFO("Shared cache in bucket {} under {:?} at {}", settings.shared_cache_bucket,
             settings.shared_cache_prefix, settings.shared_cache_endpoint);
    return made;
}

std::optional<std::string> SharedCache::get_file(const std::string& cache_path) {
    auto name = cache_name_of(cache_path);
    return name ? get(*name) : std::nullopt;
}

void SharedCache::put_file_later(const std::string& cache_path, std::string bytes) {
    // put_later counts a write it drops, so its result can be ignored here; a path that names no
    // cache file is skipped uncounted.
    if (auto name = cache_name_of(cache_path)) {
        (void)put_later(std::move(*name), std::move(bytes));
    }
}

} // namespace service
