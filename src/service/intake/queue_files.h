#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace service {

// The directories of one install's disk queue, below its root.
struct QueueDirs {
    std::string queue;   // <root>/tmp/queue: one file per notification whose job has not ended
    std::string staging; // <root>/tmp/queue.staging: queue files being written
    std::string taken;   // <root>/tmp/queue.taken: one marker per started job
    std::string failed;  // <root>/tmp/queue.failed: what was given up, kept for the operator

    static QueueDirs under(const std::string& root_path);
};

// Writes a queue file completely under a staging name outside the queue directory, then moves
// it to `path`, so the worker never sees a half-written file.
platform::Status write_queue_file(const QueueDirs& dirs, const std::string& path,
                                  std::string_view content);

// The largest id among the names under `dir` (recursively), 0 when none.
std::int64_t largest_queue_id(const std::string& dir);

// A free name for `name` in the failed directory: the name itself, or with ".1", ".2" ...
// when a file of an earlier run holds it (ids start again at 1 once the queue is empty).
std::string failed_path_for(const std::string& failed_dir, const std::string& name);

// Keeps `content` for the operator as <failed_dir>/<name> (".1", ".2" ... added when taken) and
// returns its path.
platform::Result<std::string> keep_failed(const std::string& failed_dir, const std::string& name,
                                          std::string_view content);

} // namespace service
