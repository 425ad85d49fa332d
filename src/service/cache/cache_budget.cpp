/*
 * Holds the disk cache under a size bound. CacheBudget::written keeps a running total and, when
 * that passes the bound or is due for a recount, calls the trim function it was built with.
 * trim_cache, which fits that call, measures the store and removes files in order of last use; the
 * size it reports then replaces the running total.
 */
#include "service/cache/cache_budget.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/core/beneath.h"
#include "platform/core/sizes.h"
#include "platform/core/text.h"
#include "platform/log/logger.h"
#include "service/cache/cache_store.h"
#include "service/service_metrics.h"
#include "tool/util.h"

namespace service {

namespace {

// A trim leaves this share of the bound, in percent.
constexpr std::uint64_t kTrimTargetPercent = 90;

struct CacheFile {
    std::string path;
    std::uint64_t bytes = 0;
    timespec used{};
};

// Nanoseconds decide between files used in the same second. Equal times compare false both ways,
// as std::sort requires.
bool used_before(const CacheFile& a, const CacheFile& b) {
    return a.used.tv_sec != b.used.tv_sec ? a.used.tv_sec < b.used.tv_sec
                                          : a.used.tv_nsec < b.used.tv_nsec;
}

// Every regular file of the cache, as paths below its root, without following links.
std::vector<CacheFile> cache_files(CacheStore& store) {
    std::vector<CacheFile> files;
    store.walk([&files](const platform::WalkEntry& entry) {
        // The temporary files of writes under way.
        if (entry.name.starts_with(".")) {
            return platform::WalkStep::skip;
        }
        if (S_ISREG(entry.st.st_mode)) {
            files.push_back(
                {entry.relative, static_cast<std::uint64_t>(entry.st.st_size), entry.st.st_atim});
        }
        return platform::WalkStep::next;
    });
    return files;
}

// The steady clock keeps changes of the system time from hurrying or delaying a recount.
std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

CacheTrim trim_cache(CacheStore& store, std::uint64_t limit, std::uint64_t target) {
    CacheTrim trim;
    std::vector<CacheFile> files = cache_files(store);
    for (const auto& file : files) {
        trim.bytes_left += file.bytes;
    }
    // Within the limit the pass is a plain count, and the sort is spared.
    if (trim.bytes_left <= limit) {
        return trim;
    }
    std::sort(files.begin(), files.end(), used_before);
    for (const auto& file : files) {
        // With limit 100, target 90 and 13 files of 8 bytes, the total goes from 104 to 96 to 88:
        // two files are removed.
        if (trim.bytes_left <= target) {
            break;
        }
        // A file that was not removed stays in bytes_left, and the pass goes on to the next
        // oldest.
        if (!store.remove_one(file.path)) {
            continue;
        }
        ++trim.files_removed;
        trim.bytes_removed += file.bytes;
        trim.bytes_left -= file.bytes;
    }
    return trim;
}

CacheBudget::CacheBudget(Trim trim, std::uint64_t max_bytes, std::chrono::seconds recount)
    : trim_(std::move(trim)), max_bytes_(max_bytes), recount_(recount) {}

void CacheBudget::written(std::uint64_t bytes, std::uint64_t replaced) {
    const std::uint64_t max = max_bytes_;
    if (max == 0) {
        return;
    }
    // fetch_add returns the old total, so the change is added once more to get the new one. It is
    // signed because a smaller file may replace a larger one: 300 bytes for 500 gives -200.
    const std::int64_t now =
        total_.fetch_add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(replaced)) +
        static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(replaced);
    const bool recount =
        !known_.load() || steady_seconds() - counted_at_.load() >= recount_.count();
    if (!recount && now <= static_cast<std::int64_t>(max)) {
        return;
    }
    // One pass at a time; the others write on, and the pass sees their files.
    std::unique_lock pass(pass_, std::try_to_lock);
    if (!pass.owns_lock()) {
        return;
    }
    // A recount passes the same limit, so it removes nothing while the cache fits. Dividing before
    // multiplying avoids overflow but rounds down: 1050 gives 900, as 1000 does.
    const CacheTrim trim = trim_(max, max / 100 * kTrimTargetPercent);
    total_.store(static_cast<std::int64_t>(trim.bytes_left));
    known_.store(true);
    counted_at_.store(steady_seconds());
    if (trim.files_removed > 0) {
        service_metrics().cache_evicted.inc(static_cast<double>(trim.files_removed));
        LOG_INFO("Cache over proxy_cache_max_size ({} MiB): removed {} least recently used files, "
                 "{} bytes; {} bytes left",
                 max / platform::kMiB, trim.files_removed, trim.bytes_removed, trim.bytes_left);
    }
}

} // namespace service
