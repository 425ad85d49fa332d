#include "service/context/context.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "service/settings.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_keys.h"
#include "tool/util.h"

namespace {

namespace fs = std::filesystem;

const std::string kCreated =
    R"({"EventName":"s3:ObjectCreated:Put","Records":[{"s3":{"object":{"key":"k"}}}]})";
const std::string kRemoved =
    R"({"EventName":"s3:ObjectRemoved:Delete","Records":[{"s3":{"object":{"key":"k"}}}]})";

// A record handler that runs `f` and reports the record's job done.
template <class F> service::RecordHandler done_after(F f) {
    return [f](const service::Settings&, const structs::Records& r) mutable {
        f(r);
        return service::RecordOutcome::done;
    };
}

// Works in <temporary root>/tmp/queue (and its .taken and .failed siblings).
class QueueTest : public testing::Test {
protected:
    void SetUp() override { queue_ = *context_.GetQueuePath(); }
    void TearDown() override { context_.Stop(std::chrono::seconds(5)); }
    void put(const std::string& name, const std::string& content) {
        testsupport::write_file(fs::path(queue_) / name, content);
    }
    // The files (not directories) under the queue directory.
    std::vector<std::string> queued_files() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(queue_)) {
            if (!entry.is_directory()) {
                files.push_back(entry.path().string());
            }
        }
        return files;
    }
    // The attempt count in a queue file's marker, "" when it has none.
    std::string marker(const std::string& name) const {
        return fs::exists(taken_ / name) ? testsupport::read_file(taken_ / name) : "";
    }

    testsupport::TempDir root_{"gbqueue"};
    // Tests publish their settings here. Declared before the context: the snapshot found at the
    // start comes back once the context has stopped.
    testsupport::PublishedSettings published_;
    service::ServiceContext context_{root_.path().string() + "/", testsupport::settings_from(""),
                                     (root_.path() / "system-tmp").string()};
    std::string queue_;
    const fs::path taken_ = root_.path() / "tmp/queue.taken";
    const fs::path failed_ = root_.path() / "tmp/queue.failed";
};

TEST_F(QueueTest, LargestIdCountsNumericNamesAtAnyDepth) {
    EXPECT_EQ(service::largest_queue_id(queue_), 0);
    for (const char* name : {"5", "12", "7", "abc", "sub/007", "sub/deeper/40", "-3", "1e5",
                             "99999999999999999999999"}) {
        put(name, "x");
    }
    EXPECT_EQ(service::largest_queue_id(queue_), 40);
    ASSERT_TRUE(context_.initServer());
    EXPECT_EQ(context_.GetQueueId(), 41);
    EXPECT_EQ(context_.GetQueueId(), 42);
}

TEST_F(QueueTest, WakeUpsCollapseIntoOneToken) {
    service::TodoSignal signal;
    signal.put_locked();
    signal.put_locked();
    // One token: the first take has it at once, the second waits.
    EXPECT_TRUE(signal.take());
    auto second = std::async(std::launch::async, [&] { return signal.take(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    signal.stop();
    EXPECT_FALSE(second.get());
}

TEST_F(QueueTest, ProcessDispatchesByEventKind) {
    std::vector<std::string> seen;
    context_.set_record_handlers({
        done_after(
            [&](const structs::Records& r) { seen.push_back("created " + r.S3.Object.Key); }),
        done_after(
            [&](const structs::Records& r) { seen.push_back("removed " + r.S3.Object.Key); }),
    });
    std::vector<structs::Records> records(2);
    records[0].S3.Object.Key = "a";
    records[1].S3.Object.Key = "b";
    struct Case {
        const char* event;
        std::vector<std::string> expected;
    } const cases[] = {
        {"s3:ObjectCreated:Put", {"created a", "created b"}},
        {"s3:ObjectRemoved", {"removed a", "removed b"}},
        {"ObjectCreated", {}},
        {"s3::Put", {}},
        {"s3:ObjectAccessed:Get", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        seen.clear();
        service::Process(context_.record_handlers(), c.event, "", records, "");
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(QueueTest, OneRecordToRetryMakesTheWholeJobRetry) {
    int calls = 0;
    context_.set_record_handlers({[&](const service::Settings&, const structs::Records& r) {
                                      ++calls;
                                      return r.S3.Object.Key == "b" ? service::RecordOutcome::retry
                                                                    : service::RecordOutcome::done;
                                  },
                                  {}});
    std::vector<structs::Records> records(3);
    records[0].S3.Object.Key = "a";
    records[1].S3.Object.Key = "b";
    records[2].S3.Object.Key = "c";
    EXPECT_EQ(service::process_records(context_.record_handlers(), "s3:ObjectCreated:Put", records),
              service::RecordOutcome::retry);
    EXPECT_EQ(calls, 3); // the records after it still run
    records.erase(records.begin() + 1);
    EXPECT_EQ(service::process_records(context_.record_handlers(), "s3:ObjectCreated:Put", records),
              service::RecordOutcome::done);
    EXPECT_EQ(
        service::process_records(context_.record_handlers(), "s3:ObjectAccessed:Get", records),
        service::RecordOutcome::done);
}

TEST_F(QueueTest, OneWorkThreadHoldsTheWalkUntilTheJobEnds) {
    published_.publish(
        testsupport::settings_with({{"thumbbucket", "thumbs"}, {"work_thread", "1"}}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    context_.set_record_handlers({done_after([&](const structs::Records&) {
                                      ++started;
                                      released.wait();
                                  }),
                                  {}});
    put("1", kCreated);
    put("2", kCreated);
    put("3", "not json");
    ASSERT_TRUE(context_.Start());

    ASSERT_TRUE(
        testsupport::eventually([&] { return started.load() == 1; }, std::chrono::seconds(10)));
    // The walk waits at file 2 for the only slot: 2 and 3 stay on disk, and so does 1, marked
    // as taken, until its job ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const char* name : {"1", "2", "3"}) {
        EXPECT_TRUE(fs::exists(fs::path(queue_) / name)) << name;
    }
    EXPECT_EQ(marker("1"), "1");
    EXPECT_EQ(marker("2"), "");
    EXPECT_EQ(started.load(), 1);

    release.set_value();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return fs::is_empty(queue_) && fs::is_empty(taken_) && started.load() == 2; },
        std::chrono::seconds(10)));

    // A later file is picked up after a wake-up.
    put("4", kCreated);
    context_.Todo();
    EXPECT_TRUE(
        testsupport::eventually([&] { return started.load() == 3; }, std::chrono::seconds(10)));
    // The third job may still be inside released.wait(): it must end before the locals go.
    EXPECT_EQ(context_.Stop(std::chrono::seconds(10)), 0u);
}

TEST_F(QueueTest, ARunningJobsFileIsNeverTakenTwice) {
    published_.publish(
        testsupport::settings_with({{"thumbbucket", "thumbs"}, {"work_thread", "3"}}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> created{0};
    std::atomic<int> removed{0};
    context_.set_record_handlers({done_after([&](const structs::Records&) {
                                      ++created;
                                      released.wait();
                                  }),
                                  done_after([&](const structs::Records&) { ++removed; })});
    put("1", kCreated);
    ASSERT_TRUE(context_.Start());
    ASSERT_TRUE(
        testsupport::eventually([&] { return created.load() == 1; }, std::chrono::seconds(10)));
    // Later files make further passes, each of which lists file 1 again while its job runs.
    for (int i = 2; i <= 6; ++i) {
        put(std::to_string(i), kRemoved);
        context_.Todo();
        ASSERT_TRUE(testsupport::eventually([&] { return removed.load() == i - 1; },
                                            std::chrono::seconds(10)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(created.load(), 1);
    EXPECT_TRUE(fs::exists(fs::path(queue_) / "1"));
    release.set_value();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return fs::is_empty(queue_) && fs::is_empty(taken_); }, std::chrono::seconds(10)));
    EXPECT_EQ(created.load(), 1);
    // The empty directory says the job has ended, but only joining the jobs orders its last use
    // of `released` before the locals go (and tells a race detector so).
    EXPECT_EQ(context_.Stop(std::chrono::seconds(10)), 0u);
}

// A job that never finishes, left behind by three stops in a row, is not started a fourth time.
TEST_F(QueueTest, AJobStartedThreeTimesWithoutFinishingIsMovedToFailed) {
    testsupport::LogLines log;
    published_.publish(
        testsupport::settings_with({{"thumbbucket", "thumbs"}, {"work_thread", "2"}}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    std::atomic<int> returned{0};
    std::atomic<int> removed{0};
    // Stop does not wait for abandoned jobs: however the test ends, they are let go and have
    // returned before the locals that they use go.
    std::once_flag let_go_once;
    auto let_go = [&] { std::call_once(let_go_once, [&] { release.set_value(); }); };
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } wait_for_jobs{[&] {
        let_go();
        testsupport::eventually([&] { return returned.load() == started.load(); },
                                std::chrono::seconds(10));
    }};
    context_.set_record_handlers({done_after([&](const structs::Records&) {
                                      ++started;
                                      released.wait();
                                      ++returned;
                                  }),
                                  done_after([&](const structs::Records&) { ++removed; })});
    put("1", kCreated);
    put("2", kRemoved); // finishes: runs once, whatever happens to the other

    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(context_.Start());
        ASSERT_TRUE(testsupport::eventually([&] { return started.load() == attempt; },
                                            std::chrono::seconds(10)));
        EXPECT_TRUE(
            testsupport::eventually([&] { return removed.load() == 1; }, std::chrono::seconds(10)));
        EXPECT_EQ(marker("1"), std::to_string(attempt));
        // The job is abandoned: the file and its marker stay for the next start.
        EXPECT_GE(context_.Stop(std::chrono::milliseconds(100)), 1U);
        EXPECT_TRUE(fs::exists(fs::path(queue_) / "1"));
        EXPECT_FALSE(fs::exists(fs::path(queue_) / "2"));
        EXPECT_EQ(marker("2"), "");
    }

    // A file of an earlier run already holds the name in the failed directory.
    testsupport::write_file(failed_ / "1", "earlier");
    ASSERT_TRUE(context_.Start());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(started.load(), 3);
    EXPECT_FALSE(fs::exists(fs::path(queue_) / "1"));
    EXPECT_EQ(marker("1"), "");
    EXPECT_EQ(testsupport::read_file(failed_ / "1"), "earlier");
    EXPECT_EQ(testsupport::read_file(failed_ / "1.1"), kCreated);
    EXPECT_EQ(log.count("Queue file given up:" + queue_ +
                        "/1 started 3 times without finishing, "
                        "moved to " +
                        (failed_ / "1.1").string()),
              1U);
    EXPECT_EQ(removed.load(), 1);

    // The abandoned jobs end now and leave the queue alone.
    let_go();
    ASSERT_TRUE(
        testsupport::eventually([&] { return returned.load() == 3; }, std::chrono::seconds(10)));
    put("3", kRemoved);
    context_.Todo();
    EXPECT_TRUE(
        testsupport::eventually([&] { return removed.load() == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(fs::exists(failed_ / "1.1"));
}

// What a start makes of the markers that the last run left behind.
TEST_F(QueueTest, MarkersLeftByAnEarlierRun) {
    published_.publish(testsupport::settings_with({{"thumbbucket", "thumbs"}}));
    std::mutex mutex;
    std::vector<std::string> ran;
    context_.set_record_handlers({done_after([&](const structs::Records& r) {
                                      std::lock_guard lock(mutex);
                                      ran.push_back(r.S3.Object.Key);
                                  }),
                                  {}});
    auto created = [](const std::string& key) {
        return R"({"EventName":"s3:ObjectCreated:Put","Records":[{"s3":{"object":{"key":")" + key +
               R"("}}}]})";
    };
    fs::create_directories(taken_);
    // The job ended after removing its file: only the marker is left.
    testsupport::write_file(taken_ / "7", "1");
    // Started twice: a third attempt.
    put("8", created("eight"));
    testsupport::write_file(taken_ / "8", "2");
    // Started three times, in a subdirectory: given up, not run.
    put("sub/9", created("nine"));
    testsupport::write_file(taken_ / "sub%2F9", "3");
    // A marker cut short while being written, and a name no queue file flattens to.
    testsupport::write_file(taken_ / "%writing", "");
    testsupport::write_file(taken_ / "%zz", "1");
    put("10", created("ten"));

    ASSERT_TRUE(context_.Start());
    EXPECT_TRUE(testsupport::eventually(
        [&] { return queued_files().empty() && fs::is_empty(taken_); }, std::chrono::seconds(10)))
        << testing::PrintToString(queued_files());
    std::lock_guard lock(mutex);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ(ran, (std::vector<std::string>{"eight", "ten"}));
    EXPECT_EQ(testsupport::read_file(failed_ / "sub%2F9"), created("nine"));
}

TEST_F(QueueTest, StagedWriteLeavesOnlyTheFinalFile) {
    std::string path = tool::join_path(queue_, "17");
    ASSERT_TRUE(context_.write_queue_file(path, "{\"a\":1}"));
    EXPECT_EQ(testsupport::read_file(path), "{\"a\":1}");
    EXPECT_EQ(service::largest_queue_id(queue_), 17);
    EXPECT_TRUE(fs::is_empty(root_.path() / "tmp/queue.staging"));
}

// Two installs side by side: each context counts its own ids, works its own queue with its own
// handlers and wakes only its own worker.
TEST_F(QueueTest, TwoContextsKeepTheirOwnIdsAndQueues) {
    published_.publish(testsupport::settings_with({{"thumbbucket", "thumbs"}}));
    testsupport::TempDir other_root{"gbqueue"};
    service::ServiceContext other(other_root.path().string() + "/", *service::settings(),
                                  (other_root.path() / "system-tmp").string());
    std::mutex mutex;
    std::vector<std::string> seen;
    auto note = [&](std::string what) {
        return done_after([&, what](const structs::Records&) {
            std::lock_guard lock(mutex);
            seen.push_back(what);
        });
    };
    auto seen_sorted = [&] {
        std::lock_guard lock(mutex);
        auto copy = seen;
        std::sort(copy.begin(), copy.end());
        return copy;
    };
    context_.set_record_handlers({note("first created"), note("first removed")});
    other.set_record_handlers({note("second created"), note("second removed")});
    put("5", kCreated);
    testsupport::write_file(other_root.path() / "tmp/queue/9", kRemoved);

    ASSERT_TRUE(context_.Start());
    ASSERT_TRUE(other.Start());
    EXPECT_EQ(context_.GetQueueId(), 6);
    EXPECT_EQ(other.GetQueueId(), 10);
    EXPECT_EQ(context_.GetQueueId(), 7);
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            return seen_sorted() == std::vector<std::string>{"first created", "second removed"};
        },
        std::chrono::seconds(10)));

    testsupport::write_file(other_root.path() / "tmp/queue/11", kCreated);
    other.Todo();
    EXPECT_TRUE(testsupport::eventually(
        [&] { return fs::is_empty(other_root.path() / "tmp/queue") && seen_sorted().size() == 3; },
        std::chrono::seconds(10)));
    EXPECT_EQ(seen_sorted(),
              (std::vector<std::string>{"first created", "second created", "second removed"}));
    EXPECT_TRUE(fs::is_empty(queue_));
    EXPECT_EQ(other.Stop(std::chrono::seconds(10)), 0U);
    EXPECT_EQ(context_.Stop(std::chrono::seconds(10)), 0U);
}

} // namespace
