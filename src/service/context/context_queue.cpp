// The context's disk queue: its directory, id counter, wake-up and the worker's passes.

#include <filesystem>

#include "fixed_texts.h"
#include "platform/log/logger.h"
#include "service/context/context.h"
#include "service/intake/queue_walk.h"
#include "service/intake/queue_worker.h"
#include "service/settings.h"
#include "structs/event_key.h"
#include "tool/util.h"

namespace service {

namespace fs = std::filesystem;

// The directory is checked at each call, so one removed during the run is noticed here and not
// only at the start.
platform::Result<std::string> ServiceContext::GetQueuePath() const {
    if (auto ok = tool::CheckDir(dirs_.queue); !ok) {
        return tl::unexpected(ok.error());
    }
    return dirs_.queue;
}

std::int64_t ServiceContext::GetQueueId() {
    std::lock_guard lock(queueLock);
    // Incremented before it is returned: after initServer found 41 as the largest id, the first
    // new file gets 42.
    return ++queueId;
}

void ServiceContext::Todo() {
    std::lock_guard lock(queueLock);
    todoSignal.put_locked();
}

platform::Status ServiceContext::write_queue_file(const std::string& path,
                                                  std::string_view content) const {
    return service::write_queue_file(dirs_, path, content);
}

platform::Status ServiceContext::initServer() {
    auto dir = GetQueuePath();
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    // Staging files are from a request that never got its reply; the sender sends it again.
    std::error_code ec;
    // The error code is not read: staging files that cannot be removed do not keep the service
    // from starting.
    fs::remove_all(dirs_.staging, ec);
    std::int64_t largest = largest_queue_id(*dir);
    LOG_INFO(fixed_texts::kThumbServerInited, largest);
    // Set without queueLock, so this has to run before another thread can call GetQueueId.
    queueId = largest;
    return {};
}

void ServiceContext::RunMain() {
    Worker& w = *worker_;
    while (!w.stopping.load()) {
        int jobs = 0;
        if (auto dir = GetQueuePath(); !dir) {
            // `jobs` stays 0 here, so the loop goes on to wait for the next signal instead of
            // spinning on a failing directory.
            LOG_ERROR("Get queue path error:{}", dir.error().message);
        } else {
            jobs = walk_queue(w);
        }
        // A pass that found work is followed by another at once, which picks up files written
        // meanwhile; the worker waits only after an empty pass.
        if (jobs > 0) {
            continue;
        }
        LOG_INFO(fixed_texts::kNoQueueFile);
        // A false take() ends the worker.
        if (!todoSignal.take()) {
            return;
        }
    }
}

} // namespace service
