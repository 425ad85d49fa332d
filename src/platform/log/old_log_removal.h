#pragma once

#include <filesystem>
#include <string>

#include "platform/core/clock.h"

namespace platform::log {

// Walks `dir` with its subdirectories and deletes every plain file last modified before
// `cutoff` whose name begins with `base_name` and ends with `suffix`, read-only ones too.
// A file that cannot be deleted is skipped; a walk that breaks down is reported on standard
// error as "Unable to delete old log '<path>', error: <error>".
void remove_old_logs(const std::filesystem::path& dir, const std::string& base_name,
                     const std::string& suffix, Clock::time_point cutoff);

} // namespace platform::log
