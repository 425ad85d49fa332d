#include "service/intake/queue_worker.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "fixed_texts.h"
#include "platform/log/logger.h"
#include "service/intake/queue_markers.h"
#include "service/service_metrics.h"

namespace service {

namespace fs = std::filesystem;

namespace {

// The end of a job, whatever its outcome: the queue file goes first, then its marker, so that
// a marker without its file only ever means "finished".
void finish_job(Worker& w, const std::string& path, const std::string& marker) {
    if (w.abandoned.load()) {
        return;
    }
    // A file that cannot be removed keeps its marker: each later start counts it as unfinished
    // and it ends up in the failed directory instead of running at every start.
    if (remove_queue_file(w, path)) {
        remove_marker(marker);
    }
    std::lock_guard lock(w.files_mutex);
    w.running.erase(path);
}

} // namespace

Worker::Worker(QueueDirs queue_dirs, RecordHandlers record_handlers, int slots,
               std::map<std::string, std::int64_t> earlier)
    : dirs(std::move(queue_dirs)), handlers(std::move(record_handlers)), capacity(slots),
      workSlots(slots), jobs(static_cast<std::size_t>(std::min(slots, 256))),
      earlier_attempts(std::move(earlier)) {}

bool acquire_slot(Worker& w) {
    while (!w.stopping.load()) {
        if (w.workSlots.try_acquire_for(std::chrono::milliseconds(100))) {
            return true;
        }
    }
    return false;
}

bool skipped(Worker& w, const std::string& path) {
    std::lock_guard lock(w.files_mutex);
    return w.running.count(path) != 0 || w.stuck.count(path) != 0;
}

bool remove_queue_file(Worker& w, const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        LOG_ERROR(fixed_texts::kRemoveQueueFileError, path, ec.message());
        std::lock_guard lock(w.files_mutex);
        w.stuck.insert(path);
        return false;
    }
    return true;
}

void start_job(Worker& w, const std::string& path, const std::string& marker,
               structs::MinioParam param, std::string content) {
    {
        std::lock_guard lock(w.files_mutex);
        w.running.insert(path);
    }
    service_metrics().queue_files_taken.inc();
    service_metrics().jobs_running.inc();
    boost::asio::post(
        w.jobs, [&w, path, marker, param = std::move(param), text = std::move(content)]() {
            // The slot goes back however the job ends, after the file is done with.
            struct Finish {
                Worker& w;
                const std::string& path;
                const std::string& marker;
                ~Finish() {
                    finish_job(w, path, marker);
                    service_metrics().jobs_running.dec();
                    w.workSlots.release();
                }
            } finish{w, path, marker};
            try {
                Process(w.handlers, param.EventName, param.Key,
                        param.Records.value_or(std::vector<structs::Records>{}), text);
            } catch (const std::exception& e) {
                LOG_ERROR(fixed_texts::kQueueJobFailed, e.what());
            } catch (...) {
                LOG_ERROR(fixed_texts::kQueueJobFailed, "unknown error");
            }
        });
}

bool take_back_slots(Worker& w, std::chrono::steady_clock::time_point deadline) {
    while (w.slots_back < w.capacity && w.workSlots.try_acquire_until(deadline)) {
        ++w.slots_back;
    }
    return w.slots_back == w.capacity;
}

} // namespace service
