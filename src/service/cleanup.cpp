/*
 * Deletes expired proxy cache files once a day and keeps small per-install text files, one of
 * which records the day of the last finished sweep. The midnight loop starts each sweep on a
 * detached thread; loop, threads and stop() meet in one shared State, whose counter tells stop()
 * when the threads are done. A sweep writes its date marker only after a full walk, so a stopped
 * one is repeated at the next start-up. The process-wide functions at the end wrap one such object
 * behind a mutex, and its loop must be joined before the object goes.
 */
#include "service/cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/core/errno_error.h"
#include "platform/core/sizes.h"
#include "platform/core/unique_fd.h"
#include "platform/log/logger.h"
#include "platform/log/print_line.h"
#include "platform/md5/md5.h"
#include "service/cache_budget.h"
#include "service/proxy_cache.h"
#include "service/service_metrics.h"
#include "tool/atomic_file.h"
#include "tool/util.h"

namespace service {

namespace {

namespace fs = std::filesystem;
using time_point = platform::Clock::time_point;

// The monotonic reading the wake-up line counts from.
const auto kProcessStart = std::chrono::steady_clock::now();

constexpr const char* kMarker = "dayclear";
constexpr const char* kInstallDirName = "glimmerbox";
// Per-install files are a date or a few words; anything longer is not ours.
constexpr std::size_t kMaxInstallFileBytes = 64 * platform::kKiB;

// Floors before converting, so a moment half a second before 1970 falls in second -1 and not in
// second 0. localtime_r fills the caller's own buffer, which lets overlapping clean-ups convert
// times at once.
std::tm local_tm(time_point t) {
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return tm;
}

time_point from_timespec(const timespec& ts) {
    // Far beyond what a file system stores, and so near that two such moments still have a
    // difference in 64-bit nanoseconds.
    constexpr std::int64_t kLimit = 4'000'000'000;
    // Two moments at opposite limits lie 8,000,000,000 s apart, or 8.0e18 ns, which still fits
    // below the 64-bit maximum of about 9.22e18.
    const std::int64_t seconds = std::clamp<std::int64_t>(ts.tv_sec, -kLimit, kLimit);
    return time_point(std::chrono::duration_cast<time_point::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Undoes the CR LF that write_install_file() appends, so that a marker read back can be compared
// with a bare date. Line ends inside the text stay.
std::string_view trim_line_ends(std::string_view text) {
    while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The root path is hashed exactly as given: the same directory with and without its trailing "/"
// yields two different names.
std::string install_file_name(const std::string& root_path, const std::string& name) {
    return platform::md5::md5_hex(root_path) + "_" + name;
}

// The per-install directory, made 0700 when missing; one that is a link, not a directory or
// not ours is refused with one error line.
platform::Result<platform::UniqueFd> open_install_dir(const std::string& temp_dir) {
    const std::string dir = tool::join_path(temp_dir, kInstallDirName);
    // EEXIST is the usual case and is accepted whatever the name refers to; the checks after the
    // open decide that. ENOENT means the parent is missing, so CheckDir gets `temp_dir` and the
    // mkdir is tried once more.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (errno != ENOENT) {
            return tl::unexpected(platform::errno_error("mkdir", dir, errno));
        }
        if (auto made = tool::CheckDir(temp_dir); !made) {
            return tl::unexpected(made.error());
        }
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return tl::unexpected(platform::errno_error("mkdir", dir, errno));
        }
    }
    // The checks below look at this descriptor, and callers reach their files through it with
    // openat, so a later change of the directory's name cannot lead them elsewhere.
    platform::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string refusal;
    struct stat st {};
    if (fd.get() < 0) {
        // Saved first, because the lstat below may overwrite errno.
        const int err = errno;
        // O_DIRECTORY with O_NOFOLLOW reports a link as "not a directory": ask what it is.
        struct stat link {};
        const bool is_link = ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        refusal = is_link || err == ELOOP ? "is a link" : platform::errno_text(err);
    } else if (::fstat(fd.get(), &st) != 0) {
        refusal = platform::errno_text(errno);
    } else if (st.st_uid != ::geteuid()) {
        refusal = "belongs to another user";
    }
    if (!refusal.empty()) {
        auto error =
            platform::Error(fmt::format("per-install directory {} not used: {}", dir, refusal));
        LOG_ERROR("{}", error.message);
        return tl::unexpected(std::move(error));
    }
    return fd;
}

// Returns the content with its line ends. A file that does not exist is an error like any other,
// which run() takes to mean that no clean-up was finished.
platform::Result<std::string> read_install_file(const std::string& temp_dir,
                                                const std::string& root_path,
                                                const std::string& name) {
    auto dir = open_install_dir(temp_dir);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    const std::string file = install_file_name(root_path, name);
    const std::string shown = tool::join_path(tool::join_path(temp_dir, kInstallDirName), file);
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO.
    platform::UniqueFd fd(
        ::openat(dir->get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return tl::unexpected(platform::errno_error("open", shown, errno));
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            // Checked after each chunk, so memory use exceeds the limit by one buffer at most. A
            // file of exactly the limit is accepted, one byte more is refused.
            if (content.size() > kMaxInstallFileBytes) {
                return platform::fail(
                    fmt::format("read {}: larger than {} bytes", shown, kMaxInstallFileBytes));
            }
        } else if (n == 0) {
            return content;
        } else if (errno != EINTR) {
            return tl::unexpected(platform::errno_error("read", shown, errno));
        }
    }
}

platform::Status write_install_file(const std::string& temp_dir, const std::string& root_path,
                                    const std::string& name, std::string_view text) {
    auto dir = open_install_dir(temp_dir);
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    const std::string file = install_file_name(root_path, name);
    const std::string shown = tool::join_path(tool::join_path(temp_dir, kInstallDirName), file);
    // A file that cannot be written is not reported: the next start-up simply cleans again.
    (void)tool::replace_file_contents_at(dir->get(), file, std::string(text) + "\r\n", shown);
    return {};
}

// The names in a directory in byte order; nothing when it cannot be listed.
std::vector<std::string> sorted_names(const std::string& dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
    if (!handle) {
        return names;
    }
    while (const dirent* entry = ::readdir(handle.get())) {
        // This view points into the buffer of `entry`, which the next readdir may overwrite;
        // emplace_back makes the copy that lasts.
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// What a DailyCleanup shares with its clean-up threads, kept alive by whichever ends last. `mutex`
// guards `running` and the change of `stopping`; the walk reads `stopping` without the lock, which
// is why it is atomic. The clock behind `settings` is only pointed to and must outlive the threads
// too.
struct DailyCleanup::State {
    CleanupSettings settings;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    // Counts the threads begun by start_clear(). A clear() called directly is not included, so
    // stop() does not wait for it.
    int running = 0;

    explicit State(CleanupSettings s) : settings(std::move(s)) {}

    // Walks the cache root depth first, entries in byte order, links not followed below the
    // root. Returns the count of expired files, or nothing when stopped part-way.
    std::optional<std::int64_t> sweep(const std::string& root, std::int64_t days,
                                      time_point start) {
        std::int64_t count = 0;
        std::vector<std::string> pending{root};
        while (!pending.empty()) {
            // Looked at before each entry, so a stop takes effect after the current file or
            // directory listing.
            if (stopping.load()) {
                return std::nullopt;
            }
            const std::string path = std::move(pending.back());
            pending.pop_back();
            struct stat st {};
            // The root itself may be a link to where the cache is kept.
            const int rc = path == root ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
            // The entry may have vanished since it was listed, for example through an overlapping
            // clean-up; it is passed over uncounted.
            if (rc != 0) {
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                auto names = sorted_names(path);
                // Taken from the back of `pending`: pushed in reverse, walked in order.
                std::reverse(names.begin(), names.end());
                // With names "a" and "b", "b" is pushed first and "a" taken first, and everything
                // under "a" is walked before "b". Directories themselves are not removed.
                for (const auto& name : names) {
                    pending.push_back(fmt::format("{}/{}", path, name));
                }
                continue;
            }
            // A link below the root is judged by its own modification time and removed itself; its
            // target is untouched.
            if (!cleanup_expired(from_timespec(st.st_mtim), days, start)) {
                continue;
            }
            // Counted before the unlink, so the logged figure includes files that could not be
            // removed, while the metric counts successes only.
            ++count;
            if (::unlink(path.c_str()) != 0) {
                const auto error = platform::errno_error("remove", path, errno);
                LOG_ERROR("Clear temp file[{}] error:{}", path, error.message);
            } else {
                service_metrics().cache_removed.inc();
            }
        }
        return count;
    }

    void clear() {
        // This is the body of a detached thread: an exception leaving it would end the process.
        try {
            LOG_INFO("Start to clear temp file");
            const std::int64_t days = cache_days();
            if (days <= 0) {
                return;
            }
            // Read once, so every file is measured against the same moment. A sweep that crosses
            // midnight writes the date on which it began.
            const time_point start = settings.clock->now();
            const std::string root = cache_root(settings.root_path);
            (void)tool::CheckDir(root);
            // A walk stopped part-way may have removed files as well, so the running total is
            // dropped before the result is looked at.
            const auto count = sweep(root, days, start);
            // The size bound's running total no longer holds what was removed.
            cache_budget().forget();
            if (!count) {
                return;
            }
            LOG_INFO("Clear temp file end,rm files:{}", *count);
            (void)write_install_file(settings.temp_dir, settings.root_path, kMarker,
                                     local_date(start));
        } catch (const std::exception& e) {
            platform::log::print_line(std::string("Clear temp path panic recover:") + e.what());
        } catch (...) {
            platform::log::print_line("Clear temp path panic recover:unknown failure");
        }
    }
};

DailyCleanup::DailyCleanup(CleanupSettings settings)
    : state_(std::make_shared<State>(std::move(settings))) {}

DailyCleanup::~DailyCleanup() {
    (void)stop(std::chrono::milliseconds::max());
}

void DailyCleanup::run() {
    const auto& settings = state_->settings;
    const std::string today = local_date(settings.clock->now());
    // A missing marker, an unreadable one and a refused directory are treated alike: the clean-up
    // runs.
    auto marker = get_file(kMarker);
    if (!marker || trim_line_ends(*marker) != today) {
        start_clear();
    }
    // The next midnight is worked out afresh from the clock after each wake-up. start_clear() does
    // not wait for the sweep, so a long one cannot delay the following midnight.
    while (settings.timer->wait_until(next_local_midnight(settings.clock->now()))) {
        const auto monotonic = std::chrono::steady_clock::now() - kProcessStart;
        LOG_INFO("One day work ready to start {}",
                 wake_up_text(settings.clock->now(),
                              std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic)));
        start_clear();
    }
}

void DailyCleanup::clear() {
    state_->clear();
}

void DailyCleanup::start_clear() {
    {
        std::lock_guard lock(state_->mutex);
        // Tested under the mutex that stop() holds while setting the flag: a clean-up is either
        // counted before stop() begins to wait or not started at all.
        if (state_->stopping.load()) {
            return;
        }
        ++state_->running;
    }
    // The thread holds the state: a clean-up outliving a stop that gave up on it stays valid.
    std::thread([state = state_] {
        state->clear();
        // Lowering the count under the lock keeps a waiter from missing the notification between
        // testing the count and falling asleep. As the thread is detached, this count is the only
        // sign of its end.
        std::lock_guard lock(state->mutex);
        --state->running;
        state->idle.notify_all();
    }).detach();
}

platform::Result<std::string> DailyCleanup::get_file(const std::string& name) const {
    return read_install_file(state_->settings.temp_dir, state_->settings.root_path, name);
}

platform::Status DailyCleanup::set_file(const std::string& name, std::string_view text) const {
    return write_install_file(state_->settings.temp_dir, state_->settings.root_path, name, text);
}

std::size_t DailyCleanup::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping.store(true);
    }
    // The timer may be null where run() is not used; run() itself needs one. The flag is set
    // before the cancel, so a loop that wakes just now can no longer start a clean-up.
    if (state_->settings.timer != nullptr) {
        state_->settings.timer->cancel();
    }
    std::unique_lock lock(state_->mutex);
    const auto done = [this] { return state_->running == 0; };
    // wait_for adds the grace period to the current time, which would overflow with the largest
    // value, so that value selects a wait without a deadline.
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

namespace {

// The process's clean-up while the service runs: made by start_daily_cleanup().
struct ProcessCleanup {
    // Declared before `cleanup` and so destroyed after it, because the destructor of DailyCleanup
    // still cancels this timer.
    platform::SystemTimer timer;
    std::unique_ptr<DailyCleanup> cleanup;
    std::thread loop;
};
// Guards the pointer below. It is not held during run() or while a stop waits, or the two would
// block each other.
std::mutex process_mutex;
std::unique_ptr<ProcessCleanup> process_cleanup;

CleanupSettings process_settings(platform::Timer* timer) {
    return CleanupSettings{tool::GetRootPath(), system_temp_dir(), &platform::system_clock(),
                           timer};
}

} // namespace

platform::Result<std::string> getFileCache(const std::string& name) {
    return read_install_file(system_temp_dir(), tool::GetRootPath(), name);
}

platform::Status setFileCache(const std::string& name, std::string_view text) {
    return write_install_file(system_temp_dir(), tool::GetRootPath(), name, text);
}

void clearTempPath() {
    // clear() waits for no midnight, but the destructor of the temporary calls stop(), which
    // cancels the timer it was given.
    platform::SystemTimer unused;
    DailyCleanup(process_settings(&unused)).clear();
}

void oneDayDoing() {
    DailyCleanup* cleanup = nullptr;
    {
        std::lock_guard lock(process_mutex);
        if (process_cleanup) {
            cleanup = process_cleanup->cleanup.get();
        }
    }
    // Used after the lock is released. On the loop's own thread the object stays valid, because
    // stop_daily_cleanup() joins that thread before letting go of it. Without a started clean-up
    // the function returns at once.
    if (cleanup != nullptr) {
        cleanup->run();
    }
}

void start_daily_cleanup() {
    std::lock_guard lock(process_mutex);
    if (process_cleanup) {
        return;
    }
    process_cleanup = std::make_unique<ProcessCleanup>();
    process_cleanup->cleanup =
        std::make_unique<DailyCleanup>(process_settings(&process_cleanup->timer));
    // The new thread first takes `process_mutex`, so it sees `process_cleanup` only once this
    // function has finished filling it.
    process_cleanup->loop = std::thread(oneDayDoing);
}

std::size_t stop_daily_cleanup(std::chrono::milliseconds grace) {
    std::unique_ptr<ProcessCleanup> ending;
    {
        std::lock_guard lock(process_mutex);
        // Taken out under the lock, so a second call finds nothing and returns 0, and a new start
        // is possible while this one still waits.
        ending = std::move(process_cleanup);
    }
    if (!ending) {
        return 0;
    }
    const std::size_t left = ending->cleanup->stop(grace);
    ending->loop.join();
    // Destroying the object now would run ~DailyCleanup, which waits without a bound and would
    // override `grace`; release() avoids that by leaving it allocated.
    if (left > 0) {
        // Their threads hold what they use; only the loop's pieces go.
        (void)ending.release();
    }
    return left;
}

std::string system_temp_dir() {
    const char* dir = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset.
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

std::string local_date(time_point t) {
    const std::tm tm = local_tm(t);
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

time_point next_local_midnight(time_point t) {
    std::tm tm = local_tm(t);
    // mktime carries an overlong day into the next month or year: from 31 December, day 32 becomes
    // 1 January. The second round serves when the first gives no moment after `t`.
    for (int days = 1; days <= 2; ++days) {
        std::tm next{};
        next.tm_year = tm.tm_year;
        next.tm_mon = tm.tm_mon;
        next.tm_mday = tm.tm_mday + days;
        // Whether summer time applies at that moment is for the zone rules to say.
        next.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&next);
        const auto midnight = std::chrono::system_clock::from_time_t(seconds);
        // A zone whose clocks skip the first hour of a day may put it at or before `t`.
        if (seconds != static_cast<std::time_t>(-1) && midnight > t) {
            return midnight;
        }
    }
    // Still later than `t`, so the loop in run() does not spin when mktime yields nothing usable.
    return t + std::chrono::hours(24);
}

std::string wake_up_text(time_point wall, std::chrono::nanoseconds monotonic) {
    // Rounding down keeps `nanos` between 0 and 999,999,999, also for moments before 1970.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(wall);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - seconds).count();
    const std::tm tm = local_tm(wall);

    std::string fraction;
    if (nanos != 0) {
        fraction = fmt::format(".{:09}", nanos);
        while (fraction.back() == '0') {
            fraction.pop_back();
        }
    }
    // 19800 s east gives 330 minutes, printed as "+0530". The sign is written separately, so hours
    // and minutes come from the absolute value.
    const long offset_minutes = tm.tm_gmtoff / 60;
    const long offset_abs = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    const std::int64_t mono_ns = monotonic.count();
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} {}{:02}{:02} {} m=+{}.{:09}",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, fraction, offset_minutes < 0 ? '-' : '+', offset_abs / 60,
                       offset_abs % 60, tm.tm_zone != nullptr ? tm.tm_zone : "",
                       mono_ns / 1'000'000'000, mono_ns % 1'000'000'000);
}

bool cleanup_expired(time_point modified, std::int64_t days, time_point start) {
    constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
    // The largest lifetime whose nanoseconds fit in 64 bits is 106,751 days; with a longer one the
    // product below would overflow, so nothing expires. A file dated at or after the start is kept
    // as well.
    if (days < 0 || start <= modified ||
        days > std::numeric_limits<std::int64_t>::max() / kNanosPerDay) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(start - modified);
    // With one day, an age of exactly 86,400,000,000,000 ns is kept and one nanosecond more is
    // expired.
    return age.count() > days * kNanosPerDay;
}

} // namespace service
