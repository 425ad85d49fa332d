#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "service/intake/queue.h"
#include "service/intake/queue_files.h"
#include "structs/minio_param.h"

namespace service {

// What one run of the disk queue's worker owns: made by Start(), ended by Stop(). Its jobs use
// nothing else of the context, so a worker given up on may outlive it.
struct Worker {
    Worker(QueueDirs queue_dirs, RecordHandlers record_handlers, int slots,
           std::map<std::string, std::int64_t> earlier);

    const QueueDirs dirs;
    const RecordHandlers handlers;
    const int capacity;
    std::counting_semaphore<INT_MAX> workSlots;
    boost::asio::thread_pool jobs;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Set when Stop() gives up on running jobs: from then on they leave their files and markers
    // alone, so the next start counts them as unfinished.
    std::atomic<bool> abandoned{false};
    // Slots taken back from ended jobs; all of them back means every job has ended.
    int slots_back = 0;

    // Guarded by `files_mutex`, shared by the walk and the jobs.
    std::mutex files_mutex;
    // Queue files whose job runs now: they stay on disk until it ends, and no pass takes them
    // a second time.
    std::set<std::string> running;
    // Files that could not be removed: skipped for the rest of the run instead of being
    // processed again and again.
    std::set<std::string> stuck;

    // Only the walk uses it: attempts that an earlier run started for a file without finishing.
    std::map<std::string, std::int64_t> earlier_attempts;
};

// Takes a slot, giving up when the worker is stopping.
bool acquire_slot(Worker& w);

// Whether a pass leaves the file alone: its job runs now, or it could not be removed.
bool skipped(Worker& w, const std::string& path);

// Removes a queue file; one that cannot be removed is skipped for the rest of the run.
bool remove_queue_file(Worker& w, const std::string& path);

// Runs Process for a decoded queue file on the worker's pool, with a slot already taken. The
// file and its marker go when the job ends, whatever its outcome; then the slot goes back.
void start_job(Worker& w, const std::string& path, const std::string& marker,
               structs::MinioParam param, std::string content);

// Takes back the slots of ended jobs until all are back or `deadline` passes; whether all are.
bool take_back_slots(Worker& w, std::chrono::steady_clock::time_point deadline);

} // namespace service
