#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/unique_fd.h"
#include "platform/log/logger.h"

namespace platform::log {

// When the log file is rotated besides the change of day, and how many rotated files a day may
// have. Tests pass small values; the defaults are the production ones.
struct FileRotationLimits {
    std::uint64_t max_lines = 10000000;
    std::uint64_t max_size = 268435456; // 256 MiB
    int max_number = 999;
};

// What the settings text names: {"filename":"/path/logs/glimmerbox.log","maxdays":7}.
struct FileSettings {
    std::filesystem::path filename;
    int max_days = 7;
};

// Reads the settings text; an error when it is not valid JSON or has no "filename".
Result<FileSettings> parse_file_settings(std::string_view settings);

// The settings text for a log file path: the path with every backslash doubled (nothing else
// escaped) and "maxdays" 7, without blanks.
std::string file_settings_text(std::string_view path);

// The log file output: appends lines to the live file, rotates it when the day changes or it
// grows too large (stem.YYYY-MM-DD.NNN.suffix, read-only), and then removes rotated files older
// than the kept days in the background. A timer thread also rotates just after local midnight.
class FileOutput final : public Output {
public:
    // Opens (appends to, or creates with 0660) the file named by `settings`. The directory must
    // exist. `clock` must outlive the output.
    static Result<std::unique_ptr<FileOutput>> create(std::string_view settings,
                                                      const Clock& clock = system_clock(),
                                                      FileRotationLimits limits = {});
    ~FileOutput() override;
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;

    std::string_view name() const override { return "file"; }
    // Rotates first when due at the line's time; a failed rotation is reported on standard
    // error and the line still goes to the live file.
    Status write(const Line& line) override;
    // Lines are written as they come; flushing waits for the removal of old files, so that a
    // logger stopped before exit leaves no finished removal thread unjoined.
    void flush() override { wait_for_cleanup(); }

    // What the midnight timer does: rotates when due at the clock's current time.
    void check_rotation_now();
    // Waits for the removal of old files started by the last rotation (tests, shutdown).
    void wait_for_cleanup();

    const std::filesystem::path& path() const { return settings_.filename; }

private:
    FileOutput(FileSettings settings, const Clock& clock, FileRotationLimits limits);

    // These run with mutex_ held.
    Status open_file();
    bool rotation_due(Clock::time_point time) const;
    void rotate(Clock::time_point time);
    void start_cleanup();
    void report(std::string_view message) const;

    void run_timer();

    const FileSettings settings_;
    const Clock& clock_;
    const FileRotationLimits limits_;
    std::string stem_;   // the path up to the last dot of the file name
    std::string suffix_; // from that dot on, ".log" when the name has none

    // Covers writing a line, rotation, the size and the line count.
    std::mutex mutex_;
    UniqueFd fd_;
    std::uint64_t size_ = 0;
    std::uint64_t lines_ = 0;
    Clock::time_point open_time_;
    std::thread cleanup_;

    std::mutex timer_mutex_;
    std::condition_variable timer_wake_;
    bool stopping_ = false;
    std::thread timer_;
};

// Used at start-up: adds the file output made from `settings` (see file_settings_text) to
// `logger`. When the output cannot be set up, one line naming the failed set-up and the error
// goes to standard error and false comes back; the logger runs on without the file.
bool add_file_output(Logger& logger, std::string_view settings,
                     const Clock& clock = system_clock());

} // namespace platform::log
