// The reconcile verb end to end: buckets in the real S3 test server, listed over several pages,
// thumbnails made, remade and removed by the real binary.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/metrics_text.h"
#include "support/nats_fixtures.h"
#include "support/nats_server.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::S3Server;
using testsupport::ServiceInstance;

// Pictures already in step with their thumbnails; with the special objects below, the source
// bucket holds 2,500 objects: three pages of 1000.
constexpr int kInStep = 2494;

constexpr int kNatsPairs = 1000;

std::string in_step_key(int i) {
    return fmt::format("p{:04}.jpg", i);
}

// Runs `work(i)` for i in [0, count) on a few threads: the test server takes its objects one
// request at a time, so a single client would wait on each round trip.
template <class F> void in_parallel(int count, F work) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                work(i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

struct VerbRun {
    std::optional<int> status;
    std::string out;
    std::string err;
};

class IntegrationReconcile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s3_ = std::make_unique<S3Server>(std::vector<std::string>{
            "thumbs", "archive", "loopsrc", "loopthumbs", "natssrc", "natsthumbs"});
        testsupport::start_images();
        const std::string jpeg = testsupport::save(testsupport::photo_like(64, 48), ".jpg");
        const std::string png = testsupport::save(testsupport::photo_like(48, 64), ".png");
        std::atomic<int> failed{0};
        // A stale thumbnail is older than its source; the test server's times are whole
        // seconds.
        failed += !s3_->put("thumbs", "s1.jpg", "old thumbnail");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        in_parallel(kInStep, [&](int i) { failed += !s3_->put("photos", in_step_key(i), "x"); });
        failed += !s3_->put("photos", "m1.jpg", jpeg, "image/jpeg");
        failed += !s3_->put("photos", "m2.png", png, "image/png");
        failed += !s3_->put("photos", "s1.jpg", jpeg, "image/jpeg");
        failed += !s3_->put("photos", "broken.jpg", "not a picture", "image/jpeg");
        failed += !s3_->put("photos", "notes.txt", "text", "text/plain");
        failed += !s3_->put("photos", "v.mp4", "a video", "video/mp4");
        failed += !s3_->put("archive", "shared.jpg", "y");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        in_parallel(kInStep, [&](int i) { failed += !s3_->put("thumbs", in_step_key(i), "t"); });
        failed += !s3_->put("thumbs", "v.mp4.png", "t");
        // Explained only by the second source bucket.
        failed += !s3_->put("thumbs", "shared.jpg", "t");
        // No source: orphans, and an object that is no thumbnail at all.
        failed += !s3_->put("thumbs", "gone1.jpg", "t");
        failed += !s3_->put("thumbs", "gone2.mp4.png", "t");
        failed += !s3_->put("thumbs", "readme.txt", "t");
        // In step, for passes that take a while and change nothing.
        in_parallel(kNatsPairs,
                    [&](int i) { failed += !s3_->put("natssrc", in_step_key(i), "x"); });
        in_parallel(kNatsPairs,
                    [&](int i) { failed += !s3_->put("natsthumbs", in_step_key(i), "t"); });
        ASSERT_EQ(failed.load(), 0);
    }
    static void TearDownTestSuite() { s3_.reset(); }

    static std::string config() {
        return fmt::format("thumbbucket = thumbs\nthumbwidth = 32\nthumbheight = 32\n"
                           "work_thread = 3\nlog_level = 6\nreconcile_buckets = photos, archive\n"
                           "reconcile_endpoint = {}",
                           s3_->endpoint());
    }

    // One run of the verb in `install`.
    static VerbRun reconcile(const ServiceInstance& install, std::vector<std::string> args) {
        static int runs = 0;
        const auto out = install.root() / fmt::format("out{}.txt", runs);
        const auto err = install.root() / fmt::format("err{}.txt", runs++);
        std::vector<std::string> argv{(install.root() / "glimmerbox").string(), "reconcile"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = testsupport::ChildProcess::spawn(
            argv, {.env = {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                           {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                           {"HOME", "/nonexistent"}},
                   .unset_env = {"GLIMMERBOX_CONFIG", "GLIMMERBOX_RUNMODE"},
                   .cwd = install.root(),
                   .stdout_file = out,
                   .stderr_file = err});
        VerbRun run;
        run.status = process.wait(std::chrono::seconds(120));
        run.out = testsupport::read_file(out);
        run.err = testsupport::read_file(err);
        return run;
    }

    static bool has(const std::string& bucket, const std::string& key) {
        return s3_->get(bucket, key).has_value();
    }

    static std::unique_ptr<S3Server> s3_;
};
std::unique_ptr<S3Server> IntegrationReconcile::s3_;

TEST_F(IntegrationReconcile, APassMendsExactlyWhatDriftedAndASecondPassFindsNothingMore) {
    ServiceInstance install(
        ServiceInstance::Options{.config = config(), .copy_views = false, .start = false});

    // A dry run names every change and makes none.
    VerbRun dry = reconcile(install, {"--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
    for (const char* line : {"would make the thumbnail of photos/m1.jpg (missing)",
                             "would make the thumbnail of photos/m2.png (missing)",
                             "would make the thumbnail of photos/s1.jpg (stale)",
                             "would make the thumbnail of photos/broken.jpg (missing)",
                             "would remove thumbs/gone1.jpg (no source)",
                             "would remove thumbs/gone2.mp4.png (no source)",
                             "dry run: reconcile photos: 2500 objects seen, 4 thumbnails to be "
                             "made, 0 to be removed, 0 failed, 1 skipped",
                             "dry run: reconcile thumbs (thumbnails): 2500 objects seen, 0 "
                             "thumbnails to be made, 2 to be removed, 0 failed, 1 skipped"}) {
        EXPECT_THAT(dry.out, HasSubstr(line));
    }
    EXPECT_THAT(dry.out, Not(HasSubstr("v.mp4")));
    EXPECT_THAT(dry.out, Not(HasSubstr("shared.jpg")));
    EXPECT_TRUE(has("thumbs", "gone1.jpg"));
    EXPECT_FALSE(has("thumbs", "m1.jpg"));
    EXPECT_EQ(s3_->get("thumbs", "s1.jpg")->body, "old thumbnail");

    // The pass: the broken source fails, so the status is 1.
    VerbRun pass = reconcile(install, {});
    EXPECT_EQ(pass.status, 1) << pass.out << pass.err;
    EXPECT_THAT(pass.out, HasSubstr("reconcile photos: 2500 objects seen, 3 thumbnails made, 0 "
                                    "removed, 1 failed, 1 skipped"));
    EXPECT_THAT(pass.out, HasSubstr("reconcile archive: 1 objects seen, 0 thumbnails made, 0 "
                                    "removed, 0 failed, 0 skipped"));
    EXPECT_THAT(pass.out, HasSubstr("reconcile thumbs (thumbnails): 2500 objects seen, 0 "
                                    "thumbnails made, 2 removed, 0 failed, 1 skipped"));
    // The job's own log lines.
    EXPECT_THAT(pass.out, HasSubstr("Thumb file success:m1.jpg"));
    EXPECT_THAT(pass.out, HasSubstr("Decode file error[broken.jpg]:"));
    EXPECT_THAT(pass.out, HasSubstr("Delete item's thumb file success:gone2.mp4.png"));
    EXPECT_TRUE(has("thumbs", "m1.jpg"));
    EXPECT_TRUE(has("thumbs", "m2.png"));
    EXPECT_NE(s3_->get("thumbs", "s1.jpg")->body, "old thumbnail");
    EXPECT_FALSE(has("thumbs", "gone1.jpg"));
    EXPECT_FALSE(has("thumbs", "gone2.mp4.png"));
    for (const char* kept : {"readme.txt", "shared.jpg", "v.mp4.png", "p0000.jpg", "p2493.jpg"}) {
        EXPECT_TRUE(has("thumbs", kept)) << kept;
    }

    // Nothing is left to do but the source that can never be decoded.
    VerbRun again = reconcile(install, {});
    EXPECT_EQ(again.status, 1) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("reconcile photos: 2500 objects seen, 0 thumbnails made, 0 "
                                     "removed, 1 failed, 1 skipped"));
    EXPECT_THAT(again.out, HasSubstr("reconcile thumbs (thumbnails): 2500 objects seen, 0 "
                                     "thumbnails made, 0 removed, 0 failed, 1 skipped"));

    // A bucket named on the command line replaces the configured ones: without the second
    // source, its thumbnail is explained by nothing (dry run: the suite's state stays).
    VerbRun one = reconcile(install, {"--dry-run", "--bucket", "photos"});
    EXPECT_EQ(one.status, 0) << one.out << one.err;
    EXPECT_THAT(one.out, HasSubstr("would remove thumbs/shared.jpg (no source)"));
    EXPECT_THAT(one.out, Not(HasSubstr("reconcile archive")));
}

TEST_F(IntegrationReconcile, WrongCallsAndUnusableSettingsAreRefusedBeforeAnythingIsListed) {
    ServiceInstance install(
        ServiceInstance::Options{.config = config(), .copy_views = false, .start = false});
    const auto listed_before = s3_->requests().size();
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--frobnicate"},
                                                 {"--bucket"},
                                                 {"--bucket", "thumbs"},
                                                 {"--bucket", "../etc"}}) {
        VerbRun run = reconcile(install, args);
        EXPECT_EQ(run.status, 2) << run.err;
    }
    EXPECT_EQ(s3_->requests().size(), listed_before);

    ServiceInstance bad(ServiceInstance::Options{
        .config = config() + "\nreconcile_interval = soon", .copy_views = false, .start = false});
    VerbRun refused = reconcile(bad, {});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("reconcile_interval = soon"));
}

// The running service reconciles on its interval (a fraction of an hour here), and not while
// another instance of the install holds the lock file.
TEST_F(IntegrationReconcile, TheServiceReconcilesOnItsIntervalOnlyWhileItHoldsTheLock) {
    testsupport::start_images();
    const unsigned short admin_port = testsupport::free_port();
    ASSERT_TRUE(s3_->put("loopsrc", "a.jpg",
                         testsupport::save(testsupport::photo_like(64, 48), ".jpg"), "image/jpeg"));
    ServiceInstance svc(ServiceInstance::Options{
        .config = fmt::format("thumbbucket = loopthumbs\nthumbwidth = 32\nthumbheight = 32\n"
                              "log_level = 6\nreconcile_buckets = loopsrc\n"
                              "reconcile_endpoint = {}\nreconcile_interval = 0.0003\n"
                              "admin_addr = 127.0.0.1:{}",
                              s3_->endpoint(), admin_port),
        .copy_views = true,
        .env = {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                {"HOME", "/nonexistent"}},
        .start = false});
    std::filesystem::create_directories(svc.root() / "tmp");
    const std::string lock_path = (svc.root() / "tmp/reconcile.lock").string();
    int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    svc.start();

    ASSERT_TRUE(testsupport::eventually(
        [&] { return svc.log_text().find("Reconcile pass skipped") != std::string::npos; },
        std::chrono::seconds(30)))
        << svc.log_text();
    EXPECT_FALSE(has("loopthumbs", "a.jpg"));
    EXPECT_THAT(svc.log_text(), Not(HasSubstr("Reconcile pass begins")));

    ::close(held);
    ASSERT_TRUE(testsupport::eventually([&] { return has("loopthumbs", "a.jpg"); },
                                        std::chrono::seconds(30)))
        << svc.log_text();
    EXPECT_THAT(svc.log_text(), HasSubstr("Thumb file success:a.jpg"));
    // The pass is counted once it has ended.
    const auto metric = [&](const std::string& series) {
        const auto reply =
            testsupport::http_get(fmt::format("http://127.0.0.1:{}/metrics", admin_port));
        return testsupport::metric_value(reply.body, series).value_or(-1);
    };
    ASSERT_TRUE(testsupport::eventually(
        [&] { return metric("glimmerbox_reconcile_thumbnails_made_total") == 1; },
        std::chrono::seconds(30)));
    EXPECT_GE(metric("glimmerbox_reconcile_passes_total"), 1);
    EXPECT_GE(metric("glimmerbox_reconcile_objects_seen_total"), 1);
    EXPECT_EQ(metric("glimmerbox_reconcile_thumbnails_removed_total"), 0);
    EXPECT_GT(metric("glimmerbox_reconcile_last_pass_end_seconds"), 1.7e9);
    EXPECT_EQ(svc.interrupt(), 0);
}

// [begin, end] of each pass in a log, as the milliseconds of its time stamps (one day).
std::vector<std::pair<long, long>> passes_in(const std::string& log) {
    std::vector<std::pair<long, long>> passes;
    std::istringstream lines(log);
    const auto millis = [](const std::string& line) {
        // "yyyy/mm/dd hh:mm:ss.mmm ..."
        return ((std::stol(line.substr(11, 2)) * 60 + std::stol(line.substr(14, 2))) * 60 +
                std::stol(line.substr(17, 2))) *
                   1000 +
               std::stol(line.substr(20, 3));
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Reconcile pass begins") != std::string::npos) {
            passes.emplace_back(millis(line), -1);
        } else if (line.find("Reconcile pass ends") != std::string::npos && !passes.empty()) {
            passes.back().second = millis(line);
        }
    }
    return passes;
}

// Two instances on one stream, each with a pass every 1.08 s: the lease in the key-value
// bucket lets only one of them run a pass at a time.
TEST_F(IntegrationReconcile, InstancesOnOneStreamNeverRunPassesAtTheSameTime) {
    testsupport::NatsServer nats;
    const std::string extra = fmt::format(
        "reconcile_buckets = natssrc\nreconcile_endpoint = {}\nreconcile_interval = 0.0003\n"
        "thumbbucket = natsthumbs",
        s3_->endpoint());
    ServiceInstance a(testsupport::nats_instance_options(nats, extra));
    ServiceInstance b(testsupport::nats_instance_options(nats, extra));
    const auto all_passes = [&] {
        auto passes = passes_in(a.log_text());
        auto more = passes_in(b.log_text());
        passes.insert(passes.end(), more.begin(), more.end());
        return passes;
    };
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            // Until both ran passes and one found the other's pass under way.
            const std::string logs = a.log_text() + b.log_text();
            return all_passes().size() >= 8 && passes_in(a.log_text()).size() >= 2 &&
                   passes_in(b.log_text()).size() >= 2 &&
                   logs.find("another instance holds the lock") != std::string::npos;
        },
        std::chrono::seconds(90)))
        << a.log_text() << b.log_text();
    EXPECT_EQ(a.interrupt(), 0);
    EXPECT_EQ(b.interrupt(), 0);
    const auto passes_a = passes_in(a.log_text());
    const auto passes_b = passes_in(b.log_text());
    for (const auto& [begin_a, end_a] : passes_a) {
        for (const auto& [begin_b, end_b] : passes_b) {
            if (end_a < 0 || end_b < 0) {
                continue; // cut short by the stop
            }
            EXPECT_TRUE(end_a <= begin_b || end_b <= begin_a)
                << "a " << begin_a << ".." << end_a << " and b " << begin_b << ".." << end_b;
        }
    }
    EXPECT_THAT(a.log_text() + b.log_text(), Not(HasSubstr("Reconcile lock error")));
}

} // namespace
