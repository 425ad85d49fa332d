/*
 * Runs the readiness checks in a fixed order and returns the first reason found. The two flags are
 * atomics read before anything else, so a stopping service answers without looking at the queue or
 * the log. The mutex guards dropped_seen_, which carries the log's drop count from one call to the
 * next.
 */
#include "routers/readiness.h"

#include <fmt/format.h>

#include "platform/log/logger.h"
#include "service/context/health.h"
#include "service/intake/nats_queue.h"
#include "service/settings.h"

namespace routers {

std::string Readiness::not_ready() {
    if (stopping_.load()) {
        return "stopping";
    }
    if (!serving_.load()) {
        return "the public listener is not up";
    }
    if (queue_) {
        const auto& nats = *queue_->nats();
        if (auto problem = nats.problem(); !problem.empty()) {
            return problem;
        }
        if (!service::settings()->thumbbucket.empty() && !nats.on()) {
            if (auto problem = service::queue_dir_problem(*queue_); !problem.empty()) {
                return "the queue directory is not writable: " + problem;
            }
        }
    }
    const auto backlog = platform::log::logger().backlog();
    std::lock_guard lock(mutex_);
    // The min keeps the unsigned difference from wrapping: 12 now against 8 seen gives 4, 5
    // against 8 gives 0.
    const std::uint64_t dropped = backlog.dropped - std::min(backlog.dropped, dropped_seen_);
    dropped_seen_ = backlog.dropped;
    if (dropped > 0) {
        return fmt::format("the log writer falls behind: {} lines dropped since the last check",
                           dropped);
    }
    if (backlog.capacity > 0 && backlog.queued >= backlog.capacity) {
        return "the log writer falls behind: its queue is full";
    }
    return {};
}

} // namespace routers
