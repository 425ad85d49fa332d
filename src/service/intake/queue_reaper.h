#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "service/intake/queue_worker.h"

namespace service {

// Workers that Stop() gave up on: their jobs may run until the process ends, so they are kept
// until a later stop finds their jobs ended and joins them.
class AbandonedWorkers {
public:
    void keep(std::unique_ptr<Worker> worker);
    // Joins the workers whose jobs have all ended by `deadline`; the others stay.
    void reap(std::chrono::steady_clock::time_point deadline);
    // Leaves the workers still kept to the process exit: their jobs may still run.
    void let_go();

private:
    std::vector<std::unique_ptr<Worker>> workers_;
};

} // namespace service
