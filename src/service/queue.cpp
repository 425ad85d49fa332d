#include "service/queue.h"

#include "platform/core/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/config/config.h"
#include "platform/log/logger.h"
#include "platform/log/print_line.h"
#include "service/cleanup.h"
#include "service/nats_settings.h"
#include "service/service_metrics.h"
#include "structs/decode.h"
#include "structs/event_key.h"
#include "tool/util.h"

namespace service {

namespace fs = std::filesystem;

std::int64_t queueId = 0;
std::mutex queueLock;
TodoSignal todoSignal;

namespace {

RecordHandlers record_handlers;

using Slots = std::counting_semaphore<INT_MAX>;

// What one run of the worker owns; made by Start(), ended by Stop().
struct Worker {
    std::unique_ptr<Slots> workSlots;
    int capacity = 0;
    std::unique_ptr<boost::asio::thread_pool> jobs;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // Set when Stop() gives up on running jobs: from then on they leave their files and markers
    // alone, so the next start counts them as unfinished.
    std::atomic<bool> abandoned{false};
    // Slots taken back from ended jobs once abandoned; all of them back means it can be joined.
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

std::unique_ptr<Worker> worker;

// Workers that Stop() gave up on: their jobs may run until the process ends, so they are kept
// until a later Stop() finds their jobs ended and joins them.
std::vector<std::unique_ptr<Worker>>& abandoned_workers() {
    static auto* const workers = new std::vector<std::unique_ptr<Worker>>();
    return *workers;
}

// Joins the abandoned workers whose jobs have all ended by `deadline`; the others stay.
void reap_abandoned_workers(std::chrono::steady_clock::time_point deadline) {
    auto& workers = abandoned_workers();
    for (auto it = workers.begin(); it != workers.end();) {
        Worker& w = **it;
        while (w.slots_back < w.capacity && w.workSlots->try_acquire_until(deadline)) {
            ++w.slots_back;
        }
        if (w.slots_back < w.capacity) {
            ++it;
            continue;
        }
        w.jobs->join();
        it = workers.erase(it);
    }
}

using platform::parse_decimal;

std::string staging_dir() {
    return tool::join_path(tool::GetRootPath(), "tmp/queue.staging");
}

std::string taken_dir() {
    return tool::join_path(tool::GetRootPath(), "tmp/queue.taken");
}

std::string failed_dir() {
    return tool::join_path(tool::GetRootPath(), "tmp/queue.failed");
}

// A job started this many times without finishing is not started again.
constexpr std::int64_t kMaxAttempts = 3;

// A queue file's marker is named by the file's path below the queue directory, flattened into
// one name: "%" as "%25" and "/" as "%2F". "%" is then always followed by 25 or 2F, so the
// marker's temporary name "%writing" is never a marker's name.
constexpr const char* kMarkerTemp = "%writing";

std::string flatten(std::string_view relative) {
    std::string out;
    for (char c : relative) {
        if (c == '%') {
            out += "%25";
        } else if (c == '/') {
            out += "%2F";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> unflatten(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        if (name.starts_with("%25")) {
            out += '%';
            name.remove_prefix(3);
        } else if (name.starts_with("%2F")) {
            out += '/';
            name.remove_prefix(3);
        } else if (name.front() == '%') {
            return std::nullopt;
        } else {
            out += name.front();
            name.remove_prefix(1);
        }
    }
    // Only a plain path below the queue directory.
    for (const auto& part : fs::path(out)) {
        if (part.empty() || part == "." || part == ".." || part == "/") {
            return std::nullopt;
        }
    }
    if (out.empty() || out.back() == '/') {
        return std::nullopt;
    }
    return out;
}

std::string marker_path(const fs::path& queue_dir, const fs::path& file) {
    return tool::join_path(taken_dir(), flatten(file.lexically_relative(queue_dir).string()));
}

// Records that a job is about to start for the file, and its attempt number. Written under a
// temporary name and renamed, so a marker always holds a whole number.
platform::Status write_marker(const std::string& marker, std::int64_t attempt) {
    const std::string temp = tool::join_path(taken_dir(), kMarkerTemp);
    if (auto ok = tool::PutFileContents(temp, std::to_string(attempt)); !ok) {
        return ok;
    }
    std::error_code ec;
    fs::rename(temp, marker, ec);
    if (ec) {
        return platform::fail_errno("rename " + temp + " " + marker + ": " + ec.message(),
                                    ec.value());
    }
    return {};
}

void remove_marker(const std::string& marker) {
    std::error_code ec;
    fs::remove(marker, ec);
    if (ec) {
        LOG_ERROR("Remove queue marker error:remove {}: {}", marker, ec.message());
    }
}

// A free name for `name` in the failed directory: the name itself, or with ".1", ".2" ...
// when a file of an earlier run holds it (ids start again at 1 once the queue is empty).
std::string failed_path_for(const std::string& name) {
    const std::string base = tool::join_path(failed_dir(), name);
    std::string path = base;
    for (int n = 1; n < 1000; ++n) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(path, ec))) {
            break;
        }
        path = base + "." + std::to_string(n);
    }
    return path;
}

// Moves a queue file that was started kMaxAttempts times without finishing out of the queue.
void give_up(const fs::path& file, const std::string& name, std::int64_t attempts) {
    if (auto ok = tool::CheckDir(failed_dir()); !ok) {
        LOG_ERROR("Queue file given up:{} started {} times without finishing, not moved: {}",
                  file.string(), attempts, ok.error().message);
        return;
    }
    const std::string target = failed_path_for(name);
    std::error_code ec;
    fs::rename(file, target, ec);
    if (ec) {
        LOG_ERROR("Queue file given up:{} started {} times without finishing, not moved: {}",
                  file.string(), attempts, ec.message());
        return;
    }
    LOG_ERROR("Queue file given up:{} started {} times without finishing, moved to {}",
              file.string(), attempts, target);
}

// Reads the markers left by the last run. A marker whose file is gone belongs to a job that
// ended after removing its file: it goes. A file started kMaxAttempts times goes to the failed
// directory. The others are retried; their attempts so far are returned by path.
std::map<std::string, std::int64_t> recover_taken(const std::string& queue_dir) {
    std::map<std::string, std::int64_t> attempts;
    std::vector<fs::path> markers;
    std::error_code ec;
    for (fs::directory_iterator it(taken_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        markers.push_back(it->path());
    }
    std::sort(markers.begin(), markers.end());
    for (const auto& marker : markers) {
        const std::string name = marker.filename().string();
        auto relative = unflatten(name);
        auto count = tool::GetFileContents(marker.string());
        const fs::path file = fs::path(queue_dir) / relative.value_or("");
        std::error_code st_ec;
        const auto status = fs::symlink_status(file, st_ec);
        const bool file_left = relative && fs::exists(status) && !fs::is_directory(status);
        if (file_left) {
            // An unreadable count still means one start at least.
            auto parsed = count ? parse_decimal(platform::trim_space(*count)) : std::nullopt;
            const std::int64_t started = parsed && *parsed > 0 ? *parsed : 1;
            if (started >= kMaxAttempts) {
                give_up(file, name, started);
            } else {
                attempts[file.string()] = started;
                continue;
            }
        }
        std::error_code rm_ec;
        fs::remove_all(marker, rm_ec);
    }
    return attempts;
}

int configured_work_threads() {
    auto value = parse_decimal(platform::config::Get("work_thread"));
    if (!value || *value < 1 || *value > INT_MAX) {
        return 10;
    }
    return static_cast<int>(*value);
}

// Takes a slot, giving up when the worker is stopping.
bool acquire_slot(Worker& w) {
    while (!w.stopping.load()) {
        if (w.workSlots->try_acquire_for(std::chrono::milliseconds(100))) {
            return true;
        }
    }
    return false;
}

struct PassState {
    int jobs = 0;
};

bool skipped(Worker& w, const std::string& path) {
    std::lock_guard lock(w.files_mutex);
    return w.running.count(path) != 0 || w.stuck.count(path) != 0;
}

// Removes a queue file; one that cannot be removed is skipped for the rest of the run.
bool remove_queue_file(Worker& w, const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        LOG_ERROR("Remove queue file error:remove {}: {}", path, ec.message());
        std::lock_guard lock(w.files_mutex);
        w.stuck.insert(path);
        return false;
    }
    return true;
}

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

void process_queue_file(Worker& w, const fs::path& queue_dir, const fs::path& path,
                        PassState& pass) {
    const std::string p = path.string();
    const std::string name = path.filename().string();
    platform::log::print_line("find a queue file " + p + " " + name);
    const std::string marker = marker_path(queue_dir, path);
    const auto earlier = w.earlier_attempts.extract(p);

    auto content = tool::GetFileContents(p);
    if (!content) {
        LOG_ERROR("Read queue file error[{}]:{}", p, content.error().message);
    } else {
        platform::log::print_line("request: " + std::to_string(pass.jobs) + " " + name + " " +
                                  platform::log::outside_text(*content));
        auto param = structs::DecodeMinioParam(*content);
        if (!param) {
            LOG_ERROR("Json decode db content error:{}", param.error().message);
        } else {
            ++pass.jobs;
            if (!acquire_slot(w)) {
                return; // stopping: the file (and any marker) stays for the next start
            }
            // The file stays until the job ends; the marker tells the next start, should the
            // process die first, that this job did not finish.
            const std::int64_t attempt = earlier ? earlier.mapped() + 1 : 1;
            if (auto ok = write_marker(marker, attempt); !ok) {
                LOG_ERROR("Mark queue file error:{}", ok.error().message);
            }
            {
                std::lock_guard lock(w.files_mutex);
                w.running.insert(p);
            }
            service_metrics().queue_files_taken.inc();
            service_metrics().jobs_running.inc();
            boost::asio::post(
                *w.jobs, [&w, p, marker, param = std::move(*param), text = std::move(*content)]() {
                    // The slot goes back however the job ends, after the file is done with.
                    struct Finish {
                        Worker& w;
                        const std::string& path;
                        const std::string& marker;
                        ~Finish() {
                            finish_job(w, path, marker);
                            service_metrics().jobs_running.dec();
                            w.workSlots->release();
                        }
                    } finish{w, p, marker};
                    try {
                        Process(param.EventName, param.Key,
                                param.Records.value_or(std::vector<structs::Records>{}), text);
                    } catch (const std::exception& e) {
                        LOG_ERROR("Queue job failed:{}", e.what());
                    } catch (...) {
                        LOG_ERROR("Queue job failed:unknown error");
                    }
                });
            return;
        }
    }

    // Unreadable or undecodable: no job, the file goes now.
    if (remove_queue_file(w, p) && earlier) {
        remove_marker(marker);
    }
}

// Depth first, each directory's entries in byte order, listed when the walk enters it.
void walk(Worker& w, const fs::path& queue_dir, const fs::path& dir, PassState& pass) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    for (const auto& entry : entries) {
        if (w.stopping.load()) {
            return;
        }
        // Checked before the file's state: a job removes its file before it leaves `running`.
        if (skipped(w, entry.string())) {
            continue;
        }
        std::error_code st_ec;
        auto st = fs::symlink_status(entry, st_ec);
        if (st_ec) {
            continue; // vanished since the listing
        }
        if (fs::is_directory(st)) {
            walk(w, queue_dir, entry, pass);
        } else {
            process_queue_file(w, queue_dir, entry, pass);
        }
    }
}

} // namespace

void TodoSignal::put_locked() {
    std::lock_guard lock(mutex_);
    if (!token_) {
        token_ = true;
        cv_.notify_one();
    }
}

bool TodoSignal::take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return token_ || stopped_; });
    if (stopped_) {
        return false;
    }
    token_ = false;
    return true;
}

void TodoSignal::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
}

void TodoSignal::restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

bool TodoSignal::pending() const {
    std::lock_guard lock(mutex_);
    return token_;
}

void set_record_handlers(RecordHandlers handlers) {
    record_handlers = std::move(handlers);
}

platform::Result<std::string> GetQueuePath() {
    std::string dir = tool::join_path(tool::GetRootPath(), "tmp/queue");
    if (auto ok = tool::CheckDir(dir); !ok) {
        return tl::unexpected(ok.error());
    }
    return dir;
}

std::int64_t GetQueueId() {
    std::lock_guard lock(queueLock);
    return ++queueId;
}

void Todo() {
    std::lock_guard lock(queueLock);
    todoSignal.put_locked();
}

platform::Status write_queue_file(const std::string& path, std::string_view content) {
    std::string staging = staging_dir();
    if (auto ok = tool::CheckDir(staging); !ok) {
        return ok;
    }
    std::string temp = tool::join_path(staging, fs::path(path).filename().string());
    if (auto ok = tool::PutFileContents(temp, content); !ok) {
        std::error_code ec;
        fs::remove(temp, ec);
        return ok;
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        return platform::fail_errno("rename " + temp + " " + path + ": " + ec.message(),
                                    ec.value());
    }
    return {};
}

std::int64_t largest_queue_id(const std::string& dir) {
    std::int64_t largest = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (auto id = parse_decimal(it->path().filename().string()); id && *id > largest) {
            largest = *id;
        }
    }
    return largest;
}

platform::Status initServer() {
    auto dir = GetQueuePath();
    if (!dir) {
        return tl::unexpected(dir.error());
    }
    // Staging files are from a request that never got its reply; the sender sends it again.
    std::error_code ec;
    fs::remove_all(staging_dir(), ec);
    std::int64_t largest = largest_queue_id(*dir);
    LOG_INFO("Thumb server inited ,last queue id is {}", largest);
    queueId = largest;
    return {};
}

void RunMain() {
    Worker& w = *worker;
    while (!w.stopping.load()) {
        PassState pass;
        auto dir = GetQueuePath();
        if (!dir) {
            LOG_ERROR("Get queue path error:{}", dir.error().message);
        } else {
            walk(w, *dir, *dir, pass);
        }
        if (pass.jobs > 0) {
            continue;
        }
        LOG_INFO("No any queue file,waitting ...");
        if (!todoSignal.take()) {
            return;
        }
    }
}

void Process(const std::string& EventName, const std::string& /*Key*/,
             const std::vector<structs::Records>& Records, const std::string& /*content*/) {
    (void)process_records(EventName, Records);
}

RecordOutcome process_records(const std::string& EventName,
                              const std::vector<structs::Records>& Records) {
    auto kind = structs::event_kind(EventName);
    if (!kind) {
        return RecordOutcome::done;
    }
    const auto& handler = *kind == "ObjectCreated"   ? record_handlers.created
                          : *kind == "ObjectRemoved" ? record_handlers.removed
                                                     : nullptr;
    if (!handler) {
        return RecordOutcome::done;
    }
    RecordOutcome outcome = RecordOutcome::done;
    for (const auto& record : Records) {
        if (handler(record) == RecordOutcome::retry) {
            outcome = RecordOutcome::retry;
        }
    }
    return outcome;
}

platform::Result<std::string> keep_failed(const std::string& name, std::string_view content) {
    if (auto ok = tool::CheckDir(failed_dir()); !ok) {
        return tl::unexpected(ok.error());
    }
    const std::string target = failed_path_for(name);
    if (auto ok = tool::PutFileContents(target, content); !ok) {
        return tl::unexpected(ok.error());
    }
    return target;
}

platform::Status Start() {
    // With the stream as queue (queue_backend = nats), its consumer does the work instead.
    if (!platform::config::Get("thumbbucket").empty() &&
        configured_queue_backend().value_or(QueueBackend::disk) == QueueBackend::disk) {
        if (auto ok = initServer(); !ok) {
            return ok;
        }
        auto earlier_attempts = recover_taken(*GetQueuePath());
        if (auto ok = tool::CheckDir(taken_dir()); !ok) {
            return ok;
        }
        todoSignal.restart();
        worker = std::make_unique<Worker>();
        worker->earlier_attempts = std::move(earlier_attempts);
        worker->capacity = configured_work_threads();
        worker->workSlots = std::make_unique<Slots>(worker->capacity);
        worker->jobs = std::make_unique<boost::asio::thread_pool>(
            static_cast<std::size_t>(std::min(worker->capacity, 256)));
        worker->thread = std::thread(RunMain);
    }
    // The proxy cache is swept whether or not thumbnails are made.
    start_daily_cleanup();
    return {};
}

std::size_t Stop(std::chrono::milliseconds grace) {
    // Both share the grace period: the clean-up first, as it ends at once.
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const std::size_t cleanups_left = stop_daily_cleanup(grace);
    if (!worker) {
        reap_abandoned_workers(deadline);
        return cleanups_left;
    }
    worker->stopping.store(true);
    todoSignal.stop();
    worker->thread.join();
    // Running jobs hold slots; taking them all back means every job has ended.
    int taken = 0;
    while (taken < worker->capacity && worker->workSlots->try_acquire_until(deadline)) {
        ++taken;
    }
    if (taken == worker->capacity) {
        worker->jobs->join();
        worker.reset();
        reap_abandoned_workers(deadline);
        return cleanups_left;
    }
    // A job is still running past the grace period: leave it to the process exit. Its file and
    // marker stay, and the next start counts it as unfinished.
    const auto left = static_cast<std::size_t>(worker->capacity - taken) + cleanups_left;
    worker->abandoned.store(true);
    worker->jobs->stop();
    worker->slots_back = taken;
    abandoned_workers().push_back(std::move(worker));
    // Workers given up on by earlier stops whose jobs have ended since are joined, so that no
    // finished thread is left unjoined where the process lives on (tests stop and start again).
    reap_abandoned_workers(deadline);
    return left;
}

} // namespace service
