/*
 * Appends log lines to a live file and renames that file to a dated, numbered name when a limit is
 * reached or the day changes. Both write() and the timer thread ask rotation_due() and call
 * rotate() under `mutex_`, so a rotation never overlaps a line. Unless the day's numbers are used
 * up, rotate() then opens the live path again and starts a background thread that removes old
 * files. The timer sleeps on a mutex of its own, so waiting for midnight does not hold up writers.
 */
#include "platform/log/file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fixed_texts.h"
#include "platform/log/old_log_removal.h"

namespace platform::log {

namespace {

constexpr mode_t kLivePermissions = 0660;
constexpr mode_t kRotatedPermissions = 0440;

// The timer wakes this long after midnight, so that the day has surely changed.
constexpr auto kPastMidnight =
    std::chrono::duration_cast<Clock::time_point::duration>(std::chrono::nanoseconds(100));

// Lets a file that already has content go on with its true line count. A last line without a line
// feed is not counted.
Result<std::uint64_t> count_line_feeds(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        return fail_errno(fmt::format("open {}: {}", path.string(), errno_text(errno)), errno);
    }
    std::uint64_t count = 0;
    char buf[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            return fail_errno(fmt::format("read {}: {}", path.string(), errno_text(err)), err);
        }
        if (n == 0) {
            break;
        }
        // memchr skips the long runs without a line feed (a large or sparse file) quickly.
        const char* const end = buf + n;
        const char* p = buf;
        // After a hit in the last byte the remaining length is 0, memchr returns null and the loop
        // ends.
        while ((p = static_cast<const char*>(
                    std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
            ++count;
            ++p;
        }
    }
    return count;
}

// write() may take only part of the text, so the rest is offered again until nothing is left.
// After an error, part of the text may already be in the file.
Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail_errno(errno_text(errno), errno);
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

Result<std::unique_ptr<FileOutput>>
FileOutput::create(std::string_view settings, const Clock& clock, FileRotationLimits limits) {
    auto parsed = parse_file_settings(settings);
    if (!parsed) {
        return tl::unexpected(parsed.error());
    }
    std::unique_ptr<FileOutput> output(new FileOutput(std::move(*parsed), clock, limits));
    {
        // Released before `output` is destroyed on a failed open; the destructor locks the same
        // mutex in wait_for_cleanup().
        std::lock_guard lock(output->mutex_);
        if (auto st = output->open_file(); !st) {
            return tl::unexpected(st.error());
        }
    }
    // Started last, when the file is open. The thread keeps the object's address, which stays the
    // same when the unique_ptr is moved to the caller.
    output->timer_ = std::thread([out = output.get()] { out->run_timer(); });
    return output;
}

FileOutput::FileOutput(FileSettings settings, const Clock& clock, FileRotationLimits limits)
    : settings_(std::move(settings)), clock_(clock), limits_(limits) {
    // Stem and suffix split at the last dot of the file name, never of a directory.
    const std::string full = settings_.filename.string();
    const std::string file_name = settings_.filename.filename().string();
    // "/logs/app.txt" splits into "/logs/app" and ".txt"; "/logs.d/app" has no dot in its file
    // name, so the whole path is the stem.
    const auto dot = file_name.rfind('.');
    if (dot == std::string::npos) {
        stem_ = full;
        suffix_ = ".log";
    } else {
        const std::size_t suffix_len = file_name.size() - dot;
        stem_ = full.substr(0, full.size() - suffix_len);
        suffix_ = full.substr(full.size() - suffix_len);
    }
}

FileOutput::~FileOutput() {
    {
        std::lock_guard lock(timer_mutex_);
        // Set under the mutex, so that the timer cannot miss it between testing the flag and going
        // to sleep.
        stopping_ = true;
    }
    timer_wake_.notify_all();
    if (timer_.joinable()) {
        timer_.join();
    }
    // Comes after the timer has ended, because a last rotation by the timer may start another
    // removal, and destroying a joinable std::thread ends the process.
    wait_for_cleanup();
}

Status FileOutput::open_file() {
    const std::string path = settings_.filename.string();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLivePermissions));
    if (fd.get() < 0) {
        return fail_errno(fmt::format("open {}: {}", path, errno_text(errno)), errno);
    }
    // The umask may have narrowed the mode at creation; an existing file keeps whatever it had.
    (void)::fchmod(fd.get(), kLivePermissions);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return fail_errno(fmt::format("stat {}: {}", path, errno_text(errno)), errno);
    }
    auto lines = count_line_feeds(settings_.filename);
    if (!lines) {
        return tl::unexpected(lines.error());
    }
    // Members change only once every step has succeeded, so a failed open leaves the old
    // descriptor, counts and time in place.
    fd_ = std::move(fd);
    size_ = static_cast<std::uint64_t>(st.st_size);
    lines_ = *lines;
    open_time_ = clock_.now();
    return {};
}

// Looks at what is already in the file, so the line that crosses a limit still goes there: with a
// limit of 100 bytes, 99 written and a line of 50, the file grows to 149 and the next line rotates
// it.
bool FileOutput::rotation_due(Clock::time_point time) const {
    return lines_ >= limits_.max_lines || size_ >= limits_.max_size ||
           local_tm(time).tm_mday != local_tm(open_time_).tm_mday;
}

void FileOutput::rotate(Clock::time_point time) {
    const std::string path = settings_.filename.string();
    std::string error;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // The live file is gone: nothing to rename, just open a new one.
        error = fmt::format("lstat {}: {}", path, errno_text(errno));
    } else {
        // The name bears the day of the time that triggered the rotation, so a file rotated just
        // after midnight carries the new date.
        const std::tm day = local_tm(time);
        std::string rotated;
        // Takes the first free number from 001 up. lstat looks at a link itself, so even a
        // dangling link counts as taken.
        for (int n = 1; n <= limits_.max_number && rotated.empty(); ++n) {
            std::string candidate =
                fmt::format("{}.{:04}-{:02}-{:02}.{:03}{}", stem_, day.tm_year + 1900,
                            day.tm_mon + 1, day.tm_mday, n, suffix_);
            struct stat taken {};
            if (::lstat(candidate.c_str(), &taken) != 0) {
                rotated = std::move(candidate);
            }
        }
        if (rotated.empty()) {
            // The live file stays open and takes the line.
            report(fmt::format(fixed_texts::kRotateNoFreeNumber, path));
            return;
        }
        // With the descriptor closed, a failed reopen below makes write() return an error instead
        // of adding lines to the rotated file.
        fd_.reset();
        if (::rename(path.c_str(), rotated.c_str()) != 0) {
            // The file is still at its live path then, and open_file() goes on appending to it.
            error = fmt::format("rename {} {}: {}", path, rotated, errno_text(errno));
        } else if (::chmod(rotated.c_str(), kRotatedPermissions) != 0) {
            error = fmt::format("chmod {}: {}", rotated, errno_text(errno));
        }
    }
    const Status reopened = open_file();
    start_cleanup();
    if (!reopened) {
        report(fmt::format("Rotate reopen: {}", reopened.error().message));
    } else if (!error.empty()) {
        report(fmt::format(fixed_texts::kRotateError, error));
    }
}

void FileOutput::start_cleanup() {
    // The previous removal finished long ago in practice; joining keeps one task at a time.
    if (cleanup_.joinable()) {
        cleanup_.join();
    }
    const auto dir = settings_.filename.parent_path();
    const std::string base_name = std::filesystem::path(stem_).filename().string();
    const auto cutoff = clock_.now() - std::chrono::hours(24) * settings_.max_days;
    // The thread gets copies of all it needs, so it runs without `mutex_` and without touching
    // this object.
    cleanup_ = std::thread([dir, base_name, suffix = suffix_, cutoff] {
        remove_old_logs(dir.empty() ? std::filesystem::path(".") : dir, base_name, suffix, cutoff);
    });
}

// Goes straight to standard error: `mutex_` is held here, and a message sent through a logger
// could come back to this output and block.
void FileOutput::report(std::string_view message) const {
    const std::string line =
        fmt::format("log file {:?}: {}\n", settings_.filename.string(), message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Status FileOutput::write(const Line& line) {
    std::lock_guard lock(mutex_);
    if (rotation_due(line.time)) {
        rotate(line.time);
    }
    if (fd_.get() < 0) {
        return fail("log file " + settings_.filename.string() + " is not open");
    }
    if (auto st = write_all(fd_.get(), line.text); !st) {
        return st;
    }
    lines_ += 1;
    size_ += line.text.size();
    return {};
}

void FileOutput::check_rotation_now() {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (rotation_due(now)) {
        rotate(now);
    }
}

void FileOutput::wait_for_cleanup() {
    std::thread cleanup;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock but joined after it, so writers are not held up while old files
        // are removed.
        cleanup = std::move(cleanup_);
    }
    if (cleanup.joinable()) {
        cleanup.join();
    }
}

void FileOutput::run_timer() {
    std::unique_lock lock(timer_mutex_);
    while (!stopping_) {
        const auto now = clock_.now();
        // Computed afresh each round: at 23:59:00 the wait is 60 s and 100 ns. Should the timer
        // wake too early, no rotation is due and it sleeps again.
        const auto wait = next_local_midnight(now) + kPastMidnight - now;
        if (timer_wake_.wait_for(lock, wait, [&] { return stopping_; })) {
            return;
        }
        // Unlocked during the rotation so that the destructor can set `stopping_` meanwhile; the
        // loop condition then sees it.
        lock.unlock();
        check_rotation_now();
        lock.lock();
    }
}

} // namespace platform::log
