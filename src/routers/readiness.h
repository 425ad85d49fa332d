#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "service/context/context.h"

namespace routers {

// Whether the service should get traffic: the public listener is up and not stopping, the NATS
// queue (when it runs) can work, the queue directory takes new files (when thumbnails are on and
// the disk is the queue), and the log writer keeps up (its queue is not full, and no line was
// dropped since the last look). Safe from any thread.
class Readiness {
public:
    void set_serving(bool serving) { serving_.store(serving); }
    // From the stop signal on, for good.
    void set_stopping() { stopping_.store(true); }
    // The queue whose directory and NATS link are probed; set before the first not_ready().
    void set_queue(std::shared_ptr<const service::ServiceContext> queue) {
        queue_ = std::move(queue);
    }

    // Empty when ready; otherwise the first reason found, in one line.
    std::string not_ready();

private:
    std::atomic<bool> serving_{false};
    std::atomic<bool> stopping_{false};
    std::shared_ptr<const service::ServiceContext> queue_;
    std::mutex mutex_;
    std::uint64_t dropped_seen_ = 0;
};

} // namespace routers
