/*
 * Deletes cache files that have outlived their lifetime, at start-up unless the marker bears
 * today's date, then at each local midnight. The loop in oneDayDoing() waits on the timer and
 * hands every clean-up to a detached thread through start_clear(). Those threads share one State
 * by shared pointer: the settings, a stop flag checked at each entry of the walk, and the count of
 * running clean-ups that stop() waits on. The loop's thread can be joined only after stop(), which
 * cancels the timer it waits on.
 */
#include "service/cache/cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fixed_texts.h"
#include "platform/core/beneath.h"
#include "platform/core/errno_error.h"
#include "platform/log/logger.h"
#include "platform/log/print_line.h"
#include "service/cache/cache_store.h"
#include "service/cache/local_time.h"
#include "service/install_files.h"
#include "service/service_metrics.h"
#include "tool/util.h"

namespace service {

namespace {

using time_point = platform::Clock::time_point;

// The monotonic reading the wake-up line counts from.
const auto kProcessStart = std::chrono::steady_clock::now();

constexpr const char* kMarker = "dayclear";

time_point from_timespec(const timespec& ts) {
    // Far beyond what a file system stores, and so near that two such moments still have a
    // difference in 64-bit nanoseconds.
    constexpr std::int64_t kLimit = 4'000'000'000;
    // Times at the two limits lie 8,000,000,000 s apart, about 8.0e18 ns, still below the signed
    // 64-bit maximum of about 9.22e18.
    const std::int64_t seconds = std::clamp<std::int64_t>(ts.tv_sec, -kLimit, kLimit);
    return time_point(std::chrono::duration_cast<time_point::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Strips CR and LF from both ends, so a marker ending in a newline still equals the bare date;
// spaces stay. The result views the caller's text.
std::string_view trim_line_ends(std::string_view text) {
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

} // namespace

struct DailyCleanup::State {
    CleanupSettings settings;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    // Guarded by `mutex`. `stopping` is set under it too, but the walk reads that flag without the
    // lock, hence the atomic.
    int running = 0;

    explicit State(CleanupSettings s) : settings(std::move(s)) {}

    // Walks the cache root depth first, entries in byte order, from the root's descriptor: a
    // link below the root is neither followed nor removed. Returns the count of expired files,
    // or nothing when stopped part-way.
    std::optional<std::int64_t> sweep(CacheStore& store, std::int64_t days, time_point start) {
        std::int64_t count = 0;
        const bool finished = store.walk([&](const platform::WalkEntry& entry) {
            if (stopping.load()) {
                return platform::WalkStep::stop;
            }
            if (S_ISDIR(entry.st.st_mode) ||
                !cleanup_expired(from_timespec(entry.st.st_mtim), days, start)) {
                return platform::WalkStep::next;
            }
            // Counted before the removal, so the result includes files that could not be removed,
            // while the metric counts only those that went.
            ++count;
            if (::unlinkat(entry.dir_fd, entry.name.c_str(), 0) != 0) {
                const std::string path = store.path_of(entry.relative);
                const auto error = platform::errno_error("remove", path, errno);
                LOG_ERROR(fixed_texts::kClearTempFileError, path, error.message);
            } else {
                service_metrics().cache_removed.inc();
            }
            return platform::WalkStep::next;
        });
        // The walk also gives false when there is no cache root; without a stop that is a finished
        // sweep with a count of 0.
        if (!finished && stopping.load()) {
            return std::nullopt;
        }
        return count;
    }

    void clearTempPath() {
        // An exception leaving a detached thread would end the process through std::terminate, so
        // both handlers print and return.
        try {
            LOG_INFO(fixed_texts::kStartClearTempFile);
            const std::int64_t days = settings.days;
            // Must come before the sweep: with 0 days cleanup_expired() would hold for every file
            // modified before the start.
            if (days <= 0) {
                return;
            }
            // Read once: all files are judged against the same moment, and the marker gets the
            // date the clean-up began, even if it runs past midnight.
            const time_point start = settings.clock->now();
            CacheStore store(settings.root_path, 0);
            (void)tool::CheckDir(store.root());
            const auto count = sweep(store, days, start);
            // The size bound's running total no longer holds what was removed.
            if (settings.cache) {
                // Done after a stopped sweep too, as it may already have removed files.
                settings.cache->budget().forget();
            }
            // A stopped sweep leaves the marker as it was, so it does not pass for that day's
            // finished clean-up.
            if (!count) {
                return;
            }
            LOG_INFO(fixed_texts::kClearTempFileEnd, *count);
            (void)write_install_file(settings.temp_dir, settings.root_path, kMarker,
                                     local_date(start));
        } catch (const std::exception& e) {
            platform::log::print_line(std::string(fixed_texts::kClearTempPanic) + e.what());
        } catch (...) {
            platform::log::print_line(std::string(fixed_texts::kClearTempPanic) +
                                      "unknown failure");
        }
    }
};

DailyCleanup::DailyCleanup(CleanupSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}

DailyCleanup::~DailyCleanup() {
    (void)stop(std::chrono::milliseconds::max());
}

void DailyCleanup::oneDayDoing() {
    const auto& settings = state_->settings;
    const std::string today = local_date(settings.clock->now());
    auto marker = getFileCache(kMarker);
    // An unreadable marker counts as no clean-up today.
    if (!marker || trim_line_ends(*marker) != today) {
        start_clear();
    }
    while (settings.timer->wait_until(platform::next_local_midnight(settings.clock->now()))) {
        const auto monotonic = std::chrono::steady_clock::now() - kProcessStart;
        LOG_INFO(fixed_texts::kOneDayWorkReady,
                 wake_up_text(settings.clock->now(),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic)));
        start_clear();
    }
}

void DailyCleanup::start_clear() {
    {
        // Checking the flag and raising the count under one lock leaves stop() two cases: the
        // clean-up is already counted and waited for, or it never starts.
        std::lock_guard lock(state_->mutex);
        if (state_->stopping.load()) {
            return;
        }
        ++state_->running;
    }
    // The thread holds the state: a clean-up outliving a stop that gave up on it stays valid.
    std::thread([state = state_] {
        state->clearTempPath();
        std::lock_guard lock(state->mutex);
        --state->running;
        state->idle.notify_all();
    }).detach();
}

platform::Result<std::string> DailyCleanup::getFileCache(const std::string& name) const {
    return read_install_file(state_->settings.temp_dir, state_->settings.root_path, name);
}

std::size_t DailyCleanup::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping.store(true);
    }
    if (state_->settings.timer != nullptr) {
        state_->settings.timer->cancel();
    }
    std::unique_lock lock(state_->mutex);
    const auto done = [this] { return state_->running == 0; };
    // wait_for() adds the grace to the current time, which the largest duration would overflow, so
    // that value selects a wait without a deadline.
    if (grace == std::chrono::milliseconds::max()) {
        state_->idle.wait(lock, done);
    } else {
        state_->idle.wait_for(lock, grace, done);
    }
    return static_cast<std::size_t>(state_->running);
}

bool DailyCleanup::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_for(lock, timeout, [this] { return state_->running == 0; });
}

std::unique_ptr<CleanupLoop> start_cleanup_loop(std::shared_ptr<CacheStore> cache,
                                                const std::string& root_path,
                                                const std::string& temp_dir, std::int64_t days) {
    auto loop = std::make_unique<CleanupLoop>();
    // The clean-up keeps a plain pointer to the timer inside the heap-allocated loop, so the
    // address holds when the loop's owner changes. The timer is declared before the clean-up and
    // thus outlives its destructor, which cancels it.
    loop->cleanup = std::make_unique<DailyCleanup>(CleanupSettings{
        root_path, temp_dir, &platform::system_clock(), &loop->timer, std::move(cache), days});
    loop->thread = std::thread([cleanup = loop->cleanup.get()] { cleanup->oneDayDoing(); });
    return loop;
}

std::size_t stop_cleanup_loop(std::unique_ptr<CleanupLoop> loop, std::chrono::milliseconds grace) {
    if (!loop) {
        return 0;
    }
    const std::size_t left = loop->cleanup->stop(grace);
    loop->thread.join();
    if (left > 0) {
        // The clean-ups' threads hold what they use; the loop's pieces are left to the process
        // exit, as destroying the clean-up would wait for them.
        (void)loop.release();
    }
    return left;
}

bool cleanup_expired(time_point modified, std::int64_t days, time_point start) {
    constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
    // A file modified at or after the start is kept. The division guards the product below: 106751
    // days still fit 64-bit nanoseconds, 106752 would overflow.
    if (days < 0 || start <= modified ||
        days > std::numeric_limits<std::int64_t>::max() / kNanosPerDay) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(start - modified);
    // Strict: with 1 day, an age of exactly 86,400 s is kept and one nanosecond more is expired.
    return age.count() > days * kNanosPerDay;
}

} // namespace service
