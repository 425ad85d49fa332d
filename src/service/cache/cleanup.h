#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/timer.h"

namespace service {

class CacheStore;

// The nightly sweep of the proxy cache. The local date of the last finished clean-up is kept in
// the per-install file "dayclear" (install_files.h).

struct CleanupSettings {
    std::string root_path; // the install's root, with its trailing "/"
    std::string temp_dir;  // the system temporary directory
    const platform::Clock* clock = &platform::system_clock();
    // Waits for each midnight; cancelled by stop(). Owned by the caller.
    platform::Timer* timer = nullptr;
    // The install's cache as requests use it: its size bound counts the disk again after a
    // clean-up. None: no size bound to tell.
    std::shared_ptr<CacheStore> cache;
    // The lifetime of cache files in days (proxy_cache_times); 0 or less: caching is off and a
    // clean-up removes nothing.
    std::int64_t days = 0;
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

    // A clean-up now unless the marker holds today's date, then one at every local midnight,
    // logging "One day work ready to start <moment>". Returns once stop() is called.
    void oneDayDoing();
    // One clean-up on a thread of its own: deletes the cache files whose modification time plus
    // the lifetime lies strictly before its start, logs its count and writes the marker. A
    // failure that escapes is printed to standard output.
    void start_clear();

    // One of the install's per-install files (install_files.h).
    platform::Result<std::string> getFileCache(const std::string& name) const;

    // Ends oneDayDoing() and the walks of running clean-ups (they then neither log their end
    // nor write the marker) and waits up to `grace` for the clean-ups. Returns how many still
    // run.
    std::size_t stop(std::chrono::milliseconds grace);
    // Waits up to `timeout` until no clean-up runs; whether none does (for tests).
    bool wait_idle(std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The clean-up while the service runs: oneDayDoing on a thread of its own, on the system clock.
struct CleanupLoop {
    platform::SystemTimer timer;
    std::unique_ptr<DailyCleanup> cleanup;
    std::thread thread;
};
std::unique_ptr<CleanupLoop> start_cleanup_loop(std::shared_ptr<CacheStore> cache,
                                                const std::string& root_path,
                                                const std::string& temp_dir, std::int64_t days);
// Ends the loop at once and gives running clean-ups up to `grace`; returns how many still run.
// Those keep what they use until the process ends. Nothing to do for a null loop.
std::size_t stop_cleanup_loop(std::unique_ptr<CleanupLoop> loop, std::chrono::milliseconds grace);

// Whether a file modified at `modified` is past a lifetime of `days` at `start`: modified +
// days x 24 h strictly before start.
bool cleanup_expired(platform::Clock::time_point modified, std::int64_t days,
                     platform::Clock::time_point start);

} // namespace service
