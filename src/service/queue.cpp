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
#include <memory>
#include <semaphore>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/config/config.h"
#include "platform/log/logger.h"
#include "service/cleanup.h"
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
    // Files that could not be removed: skipped for the rest of the run instead of being
    // processed again and again.
    std::set<std::string> stuck;
};

std::unique_ptr<Worker> worker;

using platform::parse_decimal;

std::string staging_dir() {
    return tool::join_path(tool::GetRootPath(), "tmp/queue.staging");
}

void print_line(const std::string& line) {
    // One write per line so the worker's lines never interleave with the console log.
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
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

void process_queue_file(Worker& w, const fs::path& path, PassState& pass) {
    const std::string p = path.string();
    const std::string name = path.filename().string();
    if (w.stuck.count(p) != 0) {
        return;
    }
    print_line("find a queue file " + p + " " + name);

    auto content = tool::GetFileContents(p);
    if (!content) {
        LOG_ERROR("Read queue file error[{}]:{}", p, content.error().message);
    } else {
        print_line("request: " + std::to_string(pass.jobs) + " " + name + " " +
                   platform::log::outside_text(*content));
        auto param = structs::DecodeMinioParam(*content);
        if (!param) {
            LOG_ERROR("Json decode db content error:{}", param.error().message);
        } else {
            ++pass.jobs;
            if (!acquire_slot(w)) {
                return; // stopping: the file stays for the next start
            }
            service_metrics().queue_files_taken.inc();
            service_metrics().jobs_running.inc();
            boost::asio::post(*w.jobs, [&w, param = std::move(*param), text = *content]() {
                // The slot goes back however the job ends.
                struct Release {
                    Worker& w;
                    ~Release() {
                        service_metrics().jobs_running.dec();
                        w.workSlots->release();
                    }
                } release{w};
                try {
                    Process(param.EventName, param.Key,
                            param.Records.value_or(std::vector<structs::Records>{}), text);
                } catch (const std::exception& e) {
                    LOG_ERROR("Queue job failed:{}", e.what());
                } catch (...) {
                    LOG_ERROR("Queue job failed:unknown error");
                }
            });
        }
    }

    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        LOG_ERROR("Remove queue file error:remove {}: {}", p, ec.message());
        w.stuck.insert(p);
    }
}

// Depth first, each directory's entries in byte order, listed when the walk enters it.
void walk(Worker& w, const fs::path& dir, PassState& pass) {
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
        std::error_code st_ec;
        auto st = fs::symlink_status(entry, st_ec);
        if (st_ec) {
            continue; // vanished since the listing
        }
        if (fs::is_directory(st)) {
            walk(w, entry, pass);
        } else {
            process_queue_file(w, entry, pass);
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
        return platform::fail("rename " + temp + " " + path + ": " + ec.message(), ec.value());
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
            walk(w, *dir, pass);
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
    auto kind = structs::event_kind(EventName);
    if (!kind) {
        return;
    }
    const auto& handler = *kind == "ObjectCreated"   ? record_handlers.created
                          : *kind == "ObjectRemoved" ? record_handlers.removed
                                                     : nullptr;
    if (!handler) {
        return;
    }
    for (const auto& record : Records) {
        handler(record);
    }
}

platform::Status Start() {
    if (!platform::config::Get("thumbbucket").empty()) {
        if (auto ok = initServer(); !ok) {
            return ok;
        }
        todoSignal.restart();
        worker = std::make_unique<Worker>();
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
        return cleanups_left;
    }
    // A job is still running past the grace period: leave it to the process exit.
    const auto left = static_cast<std::size_t>(worker->capacity - taken) + cleanups_left;
    worker->jobs->stop();
    (void)worker.release();
    return left;
}

} // namespace service
