#pragma once

#include <string>

#include "service/context/context.h"

namespace service {

// Why the queue directory would not take a new queue file now (it cannot be made, or a file
// cannot be created in it), in one line; empty when it would. The probe is an unnamed file that
// the worker never sees.
std::string queue_dir_problem(const ServiceContext& context);

} // namespace service
