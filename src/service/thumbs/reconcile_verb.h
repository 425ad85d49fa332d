#pragma once

#include <span>
#include <string>

#include "service/settings.h"

namespace service {

// "reconcile [--dry-run] [--bucket NAME]...": one pass over the named buckets (reconcile_buckets
// when none is named), one summary line per bucket on standard output, a progress line every
// 10 s when that is a terminal. Returns the exit status: 0, 1 when anything failed, 2 for a
// wrong call. Thumbnails are made under the tmp folder of the install at `root_path`.
int reconcile_verb(std::span<const std::string> args, const Settings& settings,
                   const std::string& root_path);

} // namespace service
