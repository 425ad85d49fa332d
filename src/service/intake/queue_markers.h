#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "platform/core/error.h"
#include "service/intake/queue_files.h"

namespace service {

// A queue file stays in the queue directory until its job ends; while the job runs, a marker
// named after it in the taken directory holds how many times it was started. A marker left by
// an earlier run whose file is still there is a job that did not finish (the process died or
// was stopped before it ended).

// A job started this many times without finishing is not started again.
inline constexpr std::int64_t kMaxAttempts = 3;

// The marker of the queue file `file` (below dirs.queue).
std::string marker_path(const QueueDirs& dirs, const std::filesystem::path& file);

// Records that a job is about to start for the file, and its attempt number. Written under a
// temporary name and renamed, so a marker always holds a whole number.
platform::Status write_marker(const QueueDirs& dirs, const std::string& marker,
                              std::int64_t attempt);

// Removes a marker; a failure is logged.
void remove_marker(const std::string& marker);

// Reads the markers left by the last run. A marker whose file is gone belongs to a job that
// ended after removing its file: it goes. A file started kMaxAttempts times goes to the failed
// directory with one error line. The others are retried; their attempts so far are returned by
// path.
std::map<std::string, std::int64_t> recover_taken(const QueueDirs& dirs);

} // namespace service
