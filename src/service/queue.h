#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "service/record_outcome.h"
#include "structs/minio_param.h"

namespace service {

// The worker's wake-up: holds at most one pending token.
class TodoSignal {
public:
    // Puts a token when none is pending; never waits. The caller holds queueLock.
    void put_locked();
    // Waits for a token (or stop()) and takes it. Returns false once stopped.
    bool take();
    void stop();
    // Makes a stopped signal usable again (a new run of the worker).
    void restart();
    bool pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;
    bool stopped_ = false;
};

extern std::int64_t queueId;
extern std::mutex queueLock;
extern TodoSignal todoSignal;

// What a job does with each record of a created or removed object. Set before Start().
struct RecordHandlers {
    std::function<RecordOutcome(const structs::Records&)> created;
    std::function<RecordOutcome(const structs::Records&)> removed;
};
void set_record_handlers(RecordHandlers handlers);

// <root>/tmp/queue, created when missing.
platform::Result<std::string> GetQueuePath();
// The next queue id; unique within a run.
std::int64_t GetQueueId();
// Wakes the worker.
void Todo();

// Writes a queue file completely under a staging name outside the queue directory, then moves
// it to `path`, so the worker never sees a half-written file.
platform::Status write_queue_file(const std::string& path, std::string_view content);

// Sets the id counter from the files on disk and starts the worker, both only when
// `thumbbucket` is set, then starts the nightly clean-up of the proxy cache (always). A queue
// directory that cannot be made is an error.
//
// A queue file stays in the queue directory until its job ends; while the job runs, a marker
// named after it in <root>/tmp/queue.taken holds how many times it was started. A marker left
// by an earlier run whose file is still there is a job that did not finish (the process died or
// was stopped before it ended): the file is taken again, unless it was started 3 times already,
// in which case it moves to <root>/tmp/queue.failed with one error line.
platform::Status Start();
// Ends the nightly clean-up, stops taking queue files and gives running jobs and clean-ups up
// to `grace` to end. Returns the number of jobs and clean-ups still running then; those are
// left to the process exit, and their queue files to the next start.
std::size_t Stop(std::chrono::milliseconds grace);

// Sets queueId to the largest decimal file name under the queue directory (0 when none).
platform::Status initServer();
// The worker: passes over the queue directory, one job per decodable file.
void RunMain();
// One job: thumbnails for created objects, removal for removed ones.
void Process(const std::string& EventName, const std::string& Key,
             const std::vector<structs::Records>& Records, const std::string& content);
// What Process does, for every queue backend: `retry` when a record's work may succeed later.
RecordOutcome process_records(const std::string& EventName,
                              const std::vector<structs::Records>& Records);

// Keeps `content` for the operator as <root>/tmp/queue.failed/<name> (".1", ".2" ... added when
// taken) and returns its path.
platform::Result<std::string> keep_failed(const std::string& name, std::string_view content);

// The largest id among the names under `dir` (recursively), 0 when none; exposed for tests.
std::int64_t largest_queue_id(const std::string& dir);

} // namespace service
