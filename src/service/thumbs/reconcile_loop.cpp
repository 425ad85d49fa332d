/*
 * Runs reconcile_pass on a thread of its own, again and again, under a lock that keeps other
 * instances from doing the same work at once. run() sleeps for the interval, then run_pass() takes
 * the PassLock, has a second thread renew it if it needs that, and adds the pass's counts to the
 * metrics. The lock is either a locked file or a NATS lease, chosen in make_reconcile_loop. Two
 * flags steer the thread: stopping_ ends the loop, while pass_stop_ ends just the current pass and
 * is also set when a renewal fails.
 */
#include "service/thumbs/reconcile_loop.h"

#include <fcntl.h>
#include <sys/file.h>

#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "platform/core/unique_fd.h"
#include "platform/log/logger.h"
#include "platform/metrics/metrics.h"
#include "platform/nats/kv_lease.h"
#include "service/thumbs/reconcile.h"
#include "tool/util.h"

namespace service {

namespace {

namespace metrics = platform::metrics;

struct ReconcileMetrics {
    metrics::Counter passes;
    metrics::Counter passes_failed;
    metrics::Counter objects_seen;
    metrics::Counter made;
    metrics::Counter removed;
    metrics::Gauge last_end;
};

// The static is initialised once, even if several threads come first together, so each metric is
// registered a single time.
const ReconcileMetrics& reconcile_metrics() {
    static const ReconcileMetrics m = [] {
        ReconcileMetrics made;
        made.passes = metrics::counter("glimmerbox_reconcile_passes_total",
                                       "Background reconcile passes run by this instance.");
        made.passes_failed =
            metrics::counter("glimmerbox_reconcile_passes_failed_total",
                             "Background reconcile passes in which a listing or a thumbnail "
                             "failed.");
        made.objects_seen = metrics::counter("glimmerbox_reconcile_objects_seen_total",
                                             "Objects listed by reconcile passes, both sides.");
        made.made = metrics::counter("glimmerbox_reconcile_thumbnails_made_total",
                                     "Missing or stale thumbnails made by reconcile passes.");
        made.removed = metrics::counter("glimmerbox_reconcile_thumbnails_removed_total",
                                        "Thumbnails without a source removed by reconcile passes.");
        made.last_end = metrics::gauge("glimmerbox_reconcile_last_pass_end_seconds",
                                       "When the last reconcile pass of this instance ended "
                                       "(Unix time; 0: none yet).");
        return made;
    }();
    return m;
}

// The lock belongs to the open file, not to the path: the file stays on disk after a release, and
// its presence alone says nothing about a holder.
class FilePassLock final : public PassLock {
public:
    explicit FilePassLock(std::string path) : path_(std::move(path)) {}

    platform::Result<bool> try_acquire() override {
        // Each attempt opens the file anew. O_CLOEXEC keeps a program started during the pass from
        // inheriting the descriptor and with it the lock; O_NOFOLLOW makes the open fail if the
        // last part of the path is a symbolic link.
        platform::UniqueFd fd(
            ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (fd.get() < 0) {
            return platform::fail_errno("open " + path_ + ": " + platform::errno_text(errno),
                                        errno);
        }
        // LOCK_NB returns at once instead of waiting for the holder. Until the lock is ours the
        // descriptor stays in the local `fd`, so the early returns close it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                return false;
            }
            return platform::fail_errno("flock " + path_ + ": " + platform::errno_text(errno),
                                        errno);
        }
        fd_ = std::move(fd);
        return true;
    }

    // Closing the descriptor gives the flock up.
    void release() override { fd_.reset(); }

private:
    const std::string path_;
    platform::UniqueFd fd_;
};

// The lease lives this long without renewal: a holder that ends without letting go blocks the
// passes of the others for at most this long.
constexpr std::chrono::seconds kLease{30};

// Connects on the first try_acquire(), not when it is built, so a server that is out of reach
// costs a pass and not the start of the service. The connection is kept between passes as long as
// attempts give no error.
class NatsPassLock final : public PassLock {
public:
    explicit NatsPassLock(platform::nats::LeaseSettings settings)
        : settings_(std::move(settings)) {}

    platform::Result<bool> try_acquire() override {
        if (!lease_) {
            auto opened = platform::nats::KvLease::open(settings_);
            if (!opened) {
                return tl::unexpected(std::move(opened.error()));
            }
            lease_ = std::move(*opened);
        }
        auto held = lease_->try_acquire();
        if (!held) {
            // A fresh connection next time.
            lease_.reset();
        }
        return held;
    }
    // Call only while the lease is held: lease_ is dereferenced unchecked.
    platform::Status renew() override { return lease_->renew(); }
    void release() override {
        if (lease_) {
            lease_->release();
        }
    }
    // A third of the lease: with 30 seconds a renewal is due every 10, which leaves time before
    // the lease runs out.
    std::chrono::milliseconds renew_every() const override { return settings_.lease / 3; }

private:
    const platform::nats::LeaseSettings settings_;
    std::unique_ptr<platform::nats::KvLease> lease_;
};

std::unique_ptr<PassLock> nats_pass_lock(const NatsSettings& nats) {
    platform::nats::LeaseSettings lease;
    lease.servers = nats.servers;
    lease.creds_file = nats.creds_file;
    lease.token = nats.token;
    lease.user = nats.user;
    lease.password = nats.password;
    // One lock per stream: instances that share the stream share the work.
    lease.bucket = nats.stream + "_LOCKS";
    // A key-value bucket name may hold only letters, digits, "-" and "_". A stream called
    // thumbs.eu gets the bucket thumbs_eu_LOCKS.
    for (char& c : lease.bucket) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '_';
        c = allowed ? c : '_';
    }
    lease.key = "reconcile";
    // Zero-filled and passed one byte short, so the name ends in a null even if gethostname cuts
    // it off.
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    // The process id tells instances on the same host apart.
    lease.owner = fmt::format("{}:{}", host, ::getpid());
    lease.lease = kLease;
    return std::make_unique<NatsPassLock>(std::move(lease));
}

} // namespace

std::unique_ptr<PassLock> file_pass_lock(std::string path) {
    return std::make_unique<FilePassLock>(std::move(path));
}

// Touching the static registers the metrics now; otherwise that would wait until the end of the
// first pass.
void add_reconcile_metrics() {
    (void)reconcile_metrics();
}

ReconcileLoop::ReconcileLoop(std::shared_ptr<const Settings> settings, std::string root_path,
                             std::shared_ptr<platform::image::WorkGate> gate,
                             std::unique_ptr<PassLock> lock)
    : settings_(std::move(settings)), root_path_(std::move(root_path)), gate_(std::move(gate)),
      lock_(std::move(lock)) {}

ReconcileLoop::~ReconcileLoop() {
    if (thread_.joinable()) {
        stop(std::chrono::milliseconds(0));
        if (thread_.joinable()) {
            // A pass still ends its running thumbnails; the process exit does not wait for it.
            thread_.detach();
        }
    }
}

// Call at most once: assigning to a std::thread that is still joinable ends the program.
void ReconcileLoop::start() {
    thread_ = std::thread([this] { run(); });
}

// After a false result the thread is still running and stop() can be called again with more time.
// Without a started thread, or after an earlier success, it returns true at once.
bool ReconcileLoop::stop(std::chrono::milliseconds grace) {
    {
        // The flags change under the mutex so that run() cannot test stopping_, miss the
        // notification and then sleep through the whole interval.
        const std::lock_guard lock(mutex_);
        stopping_.store(true);
        pass_stop_.store(true);
    }
    wake_.notify_all();
    if (!thread_.joinable()) {
        return true;
    }
    std::unique_lock lock(mutex_);
    // A std::thread cannot be joined with a time limit, so the wait is for ended_, which run()
    // sets as its last step before notifying.
    if (!wake_.wait_for(lock, grace, [this] { return ended_.load(); })) {
        return false;
    }
    lock.unlock();
    thread_.join();
    return true;
}

void ReconcileLoop::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            // The wait comes first, so the first pass starts one interval after start(), and each
            // later one an interval after the pass before it ended.
            wake_.wait_for(lock, settings_->reconcile_interval,
                           [this] { return stopping_.load(); });
            if (stopping_.load()) {
                break;
            }
        }
        run_pass();
    }
    {
        const std::lock_guard lock(mutex_);
        ended_.store(true);
    }
    wake_.notify_all();
}

// Does one pass, or none if the lock is not to be had. Those early returns leave the metrics
// alone, so the pass counter covers only passes that got the lock.
void ReconcileLoop::run_pass() {
    auto held = lock_->try_acquire();
    if (!held) {
        LOG_ERROR("Reconcile lock error:{}", held.error().message);
        return;
    }
    if (!*held) {
        LOG_INFO("Reconcile pass skipped:another instance holds the lock");
        return;
    }
    // While the pass runs the lease is renewed; a renewal that fails stops the pass, so that
    // another instance that takes the lease over never overlaps it.
    std::mutex renew_mutex;
    std::condition_variable renew_wake;
    bool pass_done = false;
    std::thread renewer;
    // The file lock reports zero here, so no thread is started and `renewer` stays unjoinable.
    if (const auto every = lock_->renew_every(); every.count() > 0) {
        renewer = std::thread([&, every] {
            std::unique_lock lock(renew_mutex);
            // wait_for gives false when the time is up, which means renew, and true once pass_done
            // is set, which ends the thread without waiting out the period.
            while (!renew_wake.wait_for(lock, every, [&] { return pass_done; })) {
                if (auto renewed = lock_->renew(); !renewed) {
                    LOG_ERROR("Reconcile lock lost, stopping the pass:{}", renewed.error().message);
                    pass_stop_.store(true);
                    return;
                }
            }
        });
    }
    // dry_run and print keep their defaults: changes are really made and no progress lines are
    // written.
    ReconcileOptions options;
    options.buckets = settings_->reconcile_buckets;
    options.root_path = root_path_;
    options.stop = &pass_stop_;
    options.gate = gate_.get();
    // Returns only after the thumbnails it started have ended, so the lock covers them too.
    auto report = reconcile_pass(*settings_, options);
    {
        const std::lock_guard lock(renew_mutex);
        pass_done = true;
    }
    renew_wake.notify_all();
    if (renewer.joinable()) {
        renewer.join();
    }
    // Comes after the join, so that no renewal can run during or after the release.
    lock_->release();
    // A lost lease has set pass_stop_, which would end every later pass at its first key. It is
    // cleared for the next interval, unless the service is stopping.
    if (!stopping_.load()) {
        pass_stop_.store(false);
    }

    const auto& m = reconcile_metrics();
    m.passes.inc();
    m.last_end.set(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()));
    // A refused pass counts both as run and as failed, and it has no bucket counts to add.
    if (!report) {
        m.passes_failed.inc();
        LOG_ERROR("Reconcile pass refused:{}", report.error().message);
        return;
    }
    // Also done for a pass that failed or stopped midway, since the work counted up to there was
    // done.
    for (const auto& counts : report->buckets) {
        m.objects_seen.inc(static_cast<double>(counts.seen));
        m.made.inc(static_cast<double>(counts.made));
        m.removed.inc(static_cast<double>(counts.removed));
    }
    if (report->failed()) {
        m.passes_failed.inc();
    }
}

// A null pointer is a success here and means that reconciling is off, so callers must test the
// pointer as well as the result.
platform::Result<std::unique_ptr<ReconcileLoop>>
make_reconcile_loop(std::shared_ptr<const Settings> settings, const std::string& root,
                    std::shared_ptr<platform::image::WorkGate> gate) {
    if (settings->reconcile_interval.count() <= 0) {
        return nullptr;
    }
    const std::string dir = tool::join_path(root, "tmp");
    if (auto made = tool::CheckDir(dir); !made) {
        return tl::unexpected(made.error());
    }
    // Made in a statement of its own, as `settings` is read here and moved away in the next one.
    auto lock = settings->queue_backend == QueueBackend::nats
                    ? nats_pass_lock(settings->nats)
                    : file_pass_lock(tool::join_path(dir, "reconcile.lock"));
    return std::make_unique<ReconcileLoop>(std::move(settings), root, std::move(gate),
                                           std::move(lock));
}

} // namespace service
