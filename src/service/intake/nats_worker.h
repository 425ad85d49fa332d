#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "platform/nats/client.h"
#include "service/intake/queue.h"
#include "service/nats_settings.h"

namespace service {

// The stream's consumer: one durable pull consumer shared by every instance. Fetches batches
// no larger than the free job slots, runs each notification through the queue's processing and
// acknowledges it when its job ends. A job that fails for a transient reason comes again after
// the retry delay; a message delivered 3 times without finishing is terminated and kept in
// tmp/queue.failed. Running jobs renew the server's acknowledgement wait.
//
// A delivery is the instance's only while the server's acknowledgement wait runs: a message
// that waited most of it before its job could start (the process was paused or starved) is
// left to the server, which hands it to another instance, instead of being done twice; an
// acknowledgement sent after the wait ran out is logged.
class NatsWorker {
public:
    // Called with why the instance cannot take work (the stream or the consumer could not be
    // set up), or an empty text once the consumer is bound.
    using SetUpReport = std::function<void(const std::string& problem)>;

    // `client` outlives the worker; what was given up on is kept in `failed_dir`.
    NatsWorker(platform::nats::Client& client, NatsSettings settings, int work_threads,
               RecordHandlers handlers, std::string failed_dir, SetUpReport report_set_up = {});
    ~NatsWorker();
    NatsWorker(const NatsWorker&) = delete;
    NatsWorker& operator=(const NatsWorker&) = delete;

    void start();
    // Stops fetching at once, gives running jobs up to `grace`, then negatively acknowledges
    // (without delay) the messages of jobs still running, so that another instance takes them
    // now. Returns how many jobs still run; the worker must then be left alive to the process
    // exit.
    std::size_t stop(std::chrono::milliseconds grace);

private:
    struct InFlight;
    void fetch_loop();
    void beat_loop();
    void dispatch(platform::nats::Message message, std::chrono::steady_clock::time_point asked);
    // Whether the job may start; false when the delivery has waited too long and was left.
    bool still_ours(InFlight& job);
    void run_job(InFlight& job);
    // Acks, naks or terms once: false when the stop already gave the message back.
    template <class Fn> bool settle(InFlight& job, Fn fn);
    void give_up(InFlight& job, const char* why);
    bool wait_stopping(std::chrono::milliseconds wait);

    platform::nats::Client& client_;
    const NatsSettings settings_;
    const RecordHandlers handlers_;
    const SetUpReport report_set_up_;
    const std::string failed_dir_;
    const int capacity_;
    std::counting_semaphore<INT_MAX> slots_;
    boost::asio::thread_pool jobs_;
    std::thread fetcher_;
    std::thread beater_;

    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;

    std::mutex running_mutex_;
    std::set<std::shared_ptr<InFlight>> running_;
};

} // namespace service
