#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/timer.h"

namespace service {

// The nightly sweep of the proxy cache and the small per-install files beside it.
//
// Per-install files live in <temporary directory>/glimmerbox (mode 0700, ours, not a link),
// named by the MD5 of the root path, "_" and their name, so installations of one account keep
// apart. The marker "dayclear" holds the local date of the last finished clean-up.

struct CleanupSettings {
    std::string root_path; // the install's root, with its trailing "/"
    std::string temp_dir;  // the system temporary directory
    const platform::Clock* clock = &platform::system_clock();
    // Waits for each midnight; cancelled by stop(). Owned by the caller.
    platform::Timer* timer = nullptr;
};

// One install's clean-up: the start-up check, the midnight loop and the clean-ups it starts,
// each clean-up on a thread of its own. Clean-ups may overlap; nothing serialises them.
class DailyCleanup {
public:
    explicit DailyCleanup(CleanupSettings settings);
    // Stops (see stop()) and waits for the clean-ups without a bound.
    ~DailyCleanup();
    DailyCleanup(const DailyCleanup&) = delete;
    DailyCleanup& operator=(const DailyCleanup&) = delete;

    // oneDayDoing: a clean-up now unless the marker holds today's date, then one at every local
    // midnight, logging "One day work ready to start <moment>". Returns once stop() is called.
    void run();
    // clearTempPath on the calling thread: deletes the cache files whose modification time plus
    // the lifetime lies strictly before its start, logs its count and writes the marker. A
    // failure that escapes is printed to standard output.
    void clear();
    // clear() on a thread of its own.
    void start_clear();

    platform::Result<std::string> get_file(const std::string& name) const;
    platform::Status set_file(const std::string& name, std::string_view text) const;

    // Ends run() and the walks of running clean-ups (they then neither log their end nor write
    // the marker) and waits up to `grace` for the clean-ups. Returns how many still run.
    std::size_t stop(std::chrono::milliseconds grace);
    // Waits up to `timeout` until no clean-up runs; whether none does (for tests).
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The process's own functions, on the root path, the temporary directory and the system
// clock. getFileCache and setFileCache make the per-install directory when needed; setFileCache
// writes `text` and CR LF and reports only a failure of the directory.
platform::Result<std::string> getFileCache(const std::string& name);
platform::Status setFileCache(const std::string& name, std::string_view text);
void clearTempPath();
// The midnight loop of the process; returns once stop_daily_cleanup() is called.
void oneDayDoing();

// Starts oneDayDoing on a thread of its own (the service's start); stop_daily_cleanup ends it at
// once and gives running clean-ups up to `grace`, returning how many still run.
void start_daily_cleanup();
std::size_t stop_daily_cleanup(std::chrono::milliseconds grace);

// $TMPDIR, else /tmp.
std::string system_temp_dir();

// "2006-01-02": the local date of `t`.
std::string local_date(platform::Clock::time_point t);

// The start of the local calendar day after the one of `t`.
platform::Clock::time_point next_local_midnight(platform::Clock::time_point t);

// A moment as the wake-up line shows it: local date and time with up to nine fraction digits
// (trailing zeros dropped), the zone's offset and abbreviation, then " m=+" and `monotonic` in
// seconds with nine decimals: "2024-03-31 00:00:00.5 +0100 CET m=+3600.000000001".
std::string wake_up_text(platform::Clock::time_point wall, std::chrono::nanoseconds monotonic);

// Whether a file modified at `modified` is past a lifetime of `days` at `start`: modified +
// days x 24 h strictly before start.
bool cleanup_expired(platform::Clock::time_point modified, std::int64_t days,
                     platform::Clock::time_point start);

} // namespace service
