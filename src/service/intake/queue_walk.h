#pragma once

#include "service/intake/queue_worker.h"

namespace service {

// One pass over the queue directory: depth first, each directory's entries in byte order,
// listed when the walk enters it; one job per decodable file, started as a slot comes free.
// Unreadable and undecodable files are removed. Returns how many files were decoded; stops
// early when the worker is stopping.
int walk_queue(Worker& w);

} // namespace service
