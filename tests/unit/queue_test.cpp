#include "service/queue.h"

#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "support/process.h"
#include "tool/util.h"

namespace {

namespace fs = std::filesystem;

// Works in <test binary dir>/tmp/queue, emptied before and after.
class QueueTest : public testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::config::app();
        queue_ = *service::GetQueuePath();
        fs::remove_all(queue_);
        queue_ = *service::GetQueuePath();
    }
    void TearDown() override {
        service::Stop(std::chrono::seconds(5));
        service::set_record_handlers({});
        fs::remove_all(queue_);
        platform::config::app() = saved_;
    }
    void put(const std::string& name, const std::string& content) {
        testsupport::write_file(fs::path(queue_) / name, content);
    }

    platform::config::Config saved_;
    std::string queue_;
};

TEST_F(QueueTest, LargestIdCountsNumericNamesAtAnyDepth) {
    EXPECT_EQ(service::largest_queue_id(queue_), 0);
    for (const char* name : {"5", "12", "7", "abc", "sub/007", "sub/deeper/40", "-3", "1e5",
                             "99999999999999999999999"}) {
        put(name, "x");
    }
    EXPECT_EQ(service::largest_queue_id(queue_), 40);
    ASSERT_TRUE(service::initServer());
    EXPECT_EQ(service::GetQueueId(), 41);
    EXPECT_EQ(service::GetQueueId(), 42);
}

TEST_F(QueueTest, WakeUpsCollapseIntoOneToken) {
    service::TodoSignal signal;
    EXPECT_FALSE(signal.pending());
    signal.put_locked();
    signal.put_locked();
    EXPECT_TRUE(signal.pending());
    EXPECT_TRUE(signal.take());
    EXPECT_FALSE(signal.pending());
    auto second = std::async(std::launch::async, [&] { return signal.take(); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    signal.stop();
    EXPECT_FALSE(second.get());
}

TEST_F(QueueTest, ProcessDispatchesByEventKind) {
    std::vector<std::string> seen;
    service::set_record_handlers({
        [&](const structs::Records& r) { seen.push_back("created " + r.S3.Object.Key); },
        [&](const structs::Records& r) { seen.push_back("removed " + r.S3.Object.Key); },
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
        service::Process(c.event, "", records, "");
        EXPECT_EQ(seen, c.expected);
    }
}

TEST_F(QueueTest, OneWorkThreadHoldsTheWalkUntilTheJobEnds) {
    auto& config = platform::config::app();
    config.set("thumbbucket", "thumbs");
    config.set("work_thread", "1");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> started{0};
    service::set_record_handlers({[&](const structs::Records&) {
                                      ++started;
                                      released.wait();
                                  },
                                  {}});
    const std::string created =
        R"({"EventName":"s3:ObjectCreated:Put","Records":[{"s3":{"object":{"key":"k"}}}]})";
    put("1", created);
    put("2", created);
    put("3", "not json");
    ASSERT_TRUE(service::Start());

    ASSERT_TRUE(
        testsupport::eventually([&] { return started.load() == 1; }, std::chrono::seconds(10)));
    // The walk waits at file 2 for the only slot: 2 and 3 stay on disk.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(fs::path(queue_) / "1"));
    EXPECT_TRUE(fs::exists(fs::path(queue_) / "2"));
    EXPECT_TRUE(fs::exists(fs::path(queue_) / "3"));
    EXPECT_EQ(started.load(), 1);

    release.set_value();
    EXPECT_TRUE(testsupport::eventually([&] { return fs::is_empty(queue_) && started.load() == 2; },
                                        std::chrono::seconds(10)));

    // A later file is picked up after a wake-up.
    put("4", created);
    service::Todo();
    EXPECT_TRUE(
        testsupport::eventually([&] { return started.load() == 3; }, std::chrono::seconds(10)));
    // The third job may still be inside released.wait(): it must end before the locals go.
    EXPECT_EQ(service::Stop(std::chrono::seconds(10)), 0u);
}

TEST_F(QueueTest, StagedWriteLeavesOnlyTheFinalFile) {
    std::string path = tool::join_path(queue_, "17");
    ASSERT_TRUE(service::write_queue_file(path, "{\"a\":1}"));
    EXPECT_EQ(testsupport::read_file(path), "{\"a\":1}");
    EXPECT_EQ(service::largest_queue_id(queue_), 17);
    EXPECT_TRUE(fs::is_empty(tool::join_path(tool::GetRootPath(), "tmp/queue.staging")));
}

} // namespace
