/*
 * Keeps workers whose jobs outlast a stop, joins them once all their slots are back, and can drop
 * the rest without destroying them.
 */
#include "service/intake/queue_reaper.h"

namespace service {

void AbandonedWorkers::keep(std::unique_ptr<Worker> worker) {
    workers_.push_back(std::move(worker));
}

void AbandonedWorkers::reap(std::chrono::steady_clock::time_point deadline) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (!take_back_slots(**it, deadline)) {
            ++it;
            continue;
        }
        (*it)->jobs.join();
        it = workers_.erase(it);
    }
}

void AbandonedWorkers::let_go() {
    for (auto& worker : workers_) {
        (void)worker.release();
    }
    // The released pointers are empty, so no Worker destructor runs here and waits for its pool.
    workers_.clear();
}

} // namespace service
