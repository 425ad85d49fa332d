#pragma once

// The background reconciliation of a running service: every `reconcile_interval` one pass,
// run by at most one instance at a time.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/error.h"
#include "platform/image/work_gate.h"
#include "service/settings.h"

namespace service {

// A lease on "the pass runs here". Only one holder at a time among the instances that share it.
class PassLock {
public:
    virtual ~PassLock() = default;
    // Whether the lease is ours now; false when another holder has it.
    virtual platform::Result<bool> try_acquire() = 0;
    // Keeps the lease while the pass runs; an error means it may be lost.
    virtual platform::Status renew() { return {}; }
    virtual void release() = 0;
    // How often renew() must be called; zero: never.
    virtual std::chrono::milliseconds renew_every() const { return {}; }
};

// A lock file (flock) that the kernel lets go when its holder ends, however it ends: instances
// on one install share it.
std::unique_ptr<PassLock> file_pass_lock(std::string path);

// The reconcile counts for the operator, made on first use.
void add_reconcile_metrics();

class ReconcileLoop {
public:
    // `settings` as the service started with them; a pass every settings->reconcile_interval
    // over the install at `root_path`.
    ReconcileLoop(std::shared_ptr<const Settings> settings, std::string root_path,
                  std::shared_ptr<platform::image::WorkGate> gate, std::unique_ptr<PassLock> lock);
    ~ReconcileLoop();
    ReconcileLoop(const ReconcileLoop&) = delete;
    ReconcileLoop& operator=(const ReconcileLoop&) = delete;

    void start();
    // Ends the wait, or asks a running pass to stop starting work, and waits for the thread up
    // to `grace`. Whether it ended.
    bool stop(std::chrono::milliseconds grace);

private:
    void run();
    void run_pass();

    const std::shared_ptr<const Settings> settings_;
    const std::string root_path_;
    const std::shared_ptr<platform::image::WorkGate> gate_;
    const std::unique_ptr<PassLock> lock_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> pass_stop_{false};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// The loop of a service that reconciles (reconcile_interval above 0), with the lock its queue
// backend calls for: a lock file under <root>/tmp for the disk, a JetStream key-value lease for
// NATS. Nothing when it is off.
platform::Result<std::unique_ptr<ReconcileLoop>>
make_reconcile_loop(std::shared_ptr<const Settings> settings, const std::string& root,
                    std::shared_ptr<platform::image::WorkGate> gate);

} // namespace service
