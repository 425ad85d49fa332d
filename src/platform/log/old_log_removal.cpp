/*
 * Prunes a directory tree of logs by file name and age. Trouble with a single entry only skips
 * that entry, while a walk that cannot start or go on is reported and ends the run.
 */
#include "platform/log/old_log_removal.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>

namespace platform::log {

namespace {

void report_walk_failure(const std::filesystem::path& path, const std::error_code& ec) {
    std::fprintf(stderr, "Unable to delete old log '%s', error: %s\n", path.c_str(),
                 ec.message().c_str());
}

} // namespace

void remove_old_logs(const std::filesystem::path& dir, const std::string& base_name,
                     const std::string& suffix, Clock::time_point cutoff) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec);
    if (ec) {
        report_walk_failure(dir, ec);
        return;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            report_walk_failure(dir, ec);
            return;
        }
        const fs::directory_entry& entry = *it;
        // Kept apart from ec, so that a file vanishing in mid-walk does not count as a broken
        // walk.
        std::error_code entry_ec;
        // Links are not followed: only plain files of the log directory itself go.
        if (!entry.is_regular_file(entry_ec) || entry.is_symlink(entry_ec)) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (!std::string_view(name).starts_with(base_name) ||
            !std::string_view(name).ends_with(suffix)) {
            continue;
        }
        const auto mtime = entry.last_write_time(entry_ec);
        if (entry_ec) {
            continue;
        }
        // File times run on their own clock and are converted before comparing; a file stamped
        // exactly at the cutoff stays.
        if (std::chrono::file_clock::to_sys(mtime) < cutoff) {
            fs::remove(entry.path(), entry_ec); // a failed delete is skipped
        }
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop with the
    // error still in ec.
    if (ec) {
        report_walk_failure(dir, ec);
    }
}

} // namespace platform::log
