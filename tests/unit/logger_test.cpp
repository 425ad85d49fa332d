/*
 * Exercises the logger from line formatting up to its background writer. RecordingOutput stands in
 * for a real destination and puts what it receives in a Shared struct owned by the test, because
 * the logger takes ownership of the output itself. Without start_async a line is written before
 * the call returns; after it, lines pass through a bounded queue, and flush() or stop() must come
 * before the results are read. Further tests cover console colours and the escaping of text from
 * outside.
 */
#include "platform/log/logger.h"
#include "support/test_clock.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::Clock;
using platform::Status;
using platform::log::Level;
using platform::log::Line;
using platform::log::Logger;

// Builds the time from local calendar fields, so the expected strings hold in whatever time zone
// the tests run. std::tm counts years from 1900 and months from 0, and tm_isdst of -1 lets mktime
// work out daylight saving. The fraction is added last because time_t is used here for whole
// seconds.
Clock::time_point local_time(int year, int month, int day, int hour, int minute, int second,
                             std::chrono::microseconds fraction) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + fraction;
}

using FixedClock = testsupport::TestClock;

// Keeps every line it is given; fails on demand.
class RecordingOutput final : public platform::log::Output {
public:
    // Writes may come from the logger's own thread, so the lines are guarded by the mutex and the
    // flag and counter are atomic. Holding the mutex from a test also stalls the writer.
    struct Shared {
        std::mutex mutex;
        std::vector<Line> lines;
        std::atomic<bool> fail{false};
        std::atomic<int> flushes{0};
    };
    explicit RecordingOutput(Shared& shared) : shared_(shared) {}
    std::string_view name() const override { return "recorder"; }
    Status write(const Line& line) override {
        // A failing write returns before recording, so lines holds successful writes alone.
        if (shared_.fail) {
            return platform::fail("disk on fire");
        }
        std::lock_guard lock(shared_.mutex);
        shared_.lines.push_back(line);
        return {};
    }
    void flush() override { ++shared_.flushes; }

private:
    // Declare the Shared before the Logger: locals are destroyed in reverse, and the logger may
    // still write to it or flush it while shutting down.
    Shared& shared_;
};

// The 999 microseconds check that time is cut, not rounded: the text must show .318, not .319.
const auto kTime = local_time(2025, 3, 7, 10, 15, 42,
                              std::chrono::milliseconds(318) + std::chrono::microseconds(999));

TEST(LoggerTest, FormatsLines) {
    struct Case {
        const char* name;
        Clock::time_point time;
        Level level;
        bool location_tag;
        const char* expected;
    };
    // The path is reduced to its last part, and two spaces come before the message with or without
    // a location. In the last case 999 microseconds print as .000.
    const Case cases[] = {
        {"with location tag", kTime, Level::Error, true,
         "2025/03/07 10:15:42.318 [E] [name.cpp:57]  Parse error:x\n"},
        {"without location tag", kTime, Level::Error, false,
         "2025/03/07 10:15:42.318 [E]  Parse error:x\n"},
        {"padding, zero milliseconds",
         local_time(2025, 1, 2, 3, 4, 5, std::chrono::microseconds(999)), Level::Informational,
         false, "2025/01/02 03:04:05.000 [I]  Parse error:x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Logger::format_line(c.time, c.level, "/src/service/name.cpp", 57, c.location_tag,
                                      "Parse error:x"),
                  c.expected);
    }
}

TEST(LoggerTest, LevelTagsAndColours) {
    // The table is indexed by the numeric level, from 0 for the most severe to 7 for debug, so its
    // order must follow the enum.
    const std::pair<const char*, const char*> expected[] = {
        {"[M]", "1;37"}, {"[A]", "1;36"}, {"[C]", "1;35"}, {"[E]", "1;31"},
        {"[W]", "1;33"}, {"[N]", "1;32"}, {"[I]", "1;34"}, {"[D]", "1;44"},
    };
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(platform::log::level_tag(static_cast<Level>(l)), expected[l].first);
        EXPECT_EQ(platform::log::level_colour(static_cast<Level>(l)), expected[l].second);
    }
}

TEST(LoggerTest, ThresholdAllowsLevelsUpToIt) {
    Logger logger;
    EXPECT_EQ(logger.level(), 7); // before start-up everything is written
    struct Case {
        int threshold;
        bool error;
        bool info;
    };
    // A smaller number is more severe. Threshold 0 still lets Emergency through, 3 adds Error, and
    // 6 adds Informational but stops short of Debug at 7.
    for (const Case c : {Case{0, false, false}, Case{3, true, false}, Case{6, true, true}}) {
        SCOPED_TRACE(c.threshold);
        logger.set_level(c.threshold);
        EXPECT_TRUE(logger.enabled(Level::Emergency));
        EXPECT_EQ(logger.enabled(Level::Error), c.error);
        EXPECT_EQ(logger.enabled(Level::Informational), c.info);
        EXPECT_FALSE(logger.enabled(Level::Debug));
    }
}

TEST(LoggerTest, WriteBuildsTheLineAtTheCall) {
    FixedClock clock(kTime);
    RecordingOutput::Shared shared;
    Logger logger(clock);
    logger.add_output(std::make_unique<RecordingOutput>(shared));

    // No background writer was started, so each line is in shared.lines when the call returns and
    // can be read without the lock.
    logger.write(Level::Error, "/a/b/queue.cpp", 12, "Write to queue file:/q/1");
    // The switch acts on later lines; the one already written keeps its form without a location.
    logger.set_location_tag(true);
    logger.write(Level::Informational, "/a/b/queue.cpp", 13, "hello");
    logger.write_untagged_nowait("[HTTP] accept: too many open files");

    ASSERT_EQ(shared.lines.size(), 3u);
    EXPECT_EQ(shared.lines[0].text, "2025/03/07 10:15:42.318 [E]  Write to queue file:/q/1\n");
    // tag_pos tells an output where the level tag starts, so it can colour the tag without parsing
    // the line. A line without a level has npos instead.
    EXPECT_EQ(shared.lines[0].text.substr(shared.lines[0].tag_pos, 3), "[E]");
    EXPECT_EQ(shared.lines[0].time, kTime);
    EXPECT_EQ(shared.lines[1].text, "2025/03/07 10:15:42.318 [I] [queue.cpp:13]  hello\n");
    EXPECT_EQ(shared.lines[1].level, Level::Informational);
    EXPECT_EQ(shared.lines[2].text, "2025/03/07 10:15:42.318 [HTTP] accept: too many open files\n");
    EXPECT_EQ(shared.lines[2].tag_pos, std::string::npos);
}

TEST(LoggerTest, AsyncKeepsOrderAcrossAFullQueueAndFlushDrains) {
    RecordingOutput::Shared first;
    RecordingOutput::Shared second;
    Logger logger;
    logger.add_output(std::make_unique<RecordingOutput>(first));
    logger.add_output(std::make_unique<RecordingOutput>(second));
    // A tiny queue makes the callers wait for room most of the time.
    logger.start_async(2);

    // 600 lines pass through two places. write() waits for room rather than dropping, so the exact
    // total can be asserted below.
    constexpr int kThreads = 3;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it while the thread runs; the logger is
        // shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                logger.write(Level::Error, "f.cpp", 1, fmt::format("{}:{}", t, i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Joining the threads shows merely that the lines were queued. The flush waits until they have
    // reached both outputs.
    logger.flush();
    EXPECT_GE(first.flushes.load(), 1);

    for (auto* shared : {&first, &second}) {
        std::lock_guard lock(shared->mutex);
        ASSERT_EQ(shared->lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
        // Each caller's lines arrive in the order it wrote them.
        std::vector<int> next(kThreads, 0);
        for (const Line& line : shared->lines) {
            // The message has no double space of its own, so the last one in the line marks where
            // it starts.
            const auto msg = line.text.substr(line.text.rfind("  ") + 2);
            // A single digit is read as the thread number, so kThreads must stay at 10 or below.
            const int t = msg[0] - '0';
            // Lines of different threads may mix freely; within one thread the numbers must run 0,
            // 1, 2 without a gap or repeat.
            EXPECT_EQ(msg, fmt::format("{}:{}\n", t, next[t]));
            ++next[t];
        }
    }
}

TEST(LoggerTest, StopWritesQueuedLinesThenWritesSynchronously) {
    RecordingOutput::Shared shared;
    Logger logger;
    logger.add_output(std::make_unique<RecordingOutput>(shared));
    // Room for 1000 lines means the 100 writes need not wait, so many may still be queued when
    // stop() is called.
    logger.start_async(1000);
    for (int i = 0; i < 100; ++i) {
        logger.write(Level::Error, "f.cpp", 1, std::to_string(i));
    }
    logger.stop();
    EXPECT_EQ(shared.lines.size(), 100u);
    logger.write(Level::Error, "f.cpp", 1, "after stop");
    // Seen at once and without a flush, because after stop() the calling thread does the writing.
    ASSERT_EQ(shared.lines.size(), 101u);
    EXPECT_NE(shared.lines.back().text.find("after stop"), std::string::npos);
}

TEST(LoggerTest, FailingOutputReportsOnStderrAndOthersStillWrite) {
    RecordingOutput::Shared failing;
    RecordingOutput::Shared healthy;
    failing.fail = true;
    Logger logger;
    // The failing output is added first, so the healthy one gets its line only if the logger
    // carries on past the error.
    logger.add_output(std::make_unique<RecordingOutput>(failing));
    logger.add_output(std::make_unique<RecordingOutput>(healthy));

    testing::internal::CaptureStderr();
    logger.write(Level::Error, "f.cpp", 1, "msg");
    // Capture ends before the checks, so that their own messages are not swallowed.
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_NE(err.find("recorder"), std::string::npos) << err;
    EXPECT_NE(err.find("disk on fire"), std::string::npos) << err;
    EXPECT_EQ(healthy.lines.size(), 1u);
}

TEST(LoggerTest, ConsoleColoursTheLevelTag) {
    auto console = platform::log::make_console_output();
    Line tagged;
    tagged.level = Level::Error;
    tagged.text = Logger::format_line(kTime, Level::Error, "x.cpp", 5, true, "boom");
    // format_line returns text alone, so the position of the tag is set by hand, as the logger
    // would do for a real line.
    tagged.tag_pos = platform::log::kTagPos;
    Line untagged;
    untagged.text = "2025/03/07 10:15:42.318 [HTTP] accept failed\n";

    testing::internal::CaptureStdout();
    ASSERT_TRUE(console->write(tagged));
    ASSERT_TRUE(console->write(untagged));
    platform::log::console_warning("stop...");
    const std::string out = testing::internal::GetCapturedStdout();

    // The colour codes wrap the tag and nothing else, with a reset straight after it. The untagged
    // line must come out unchanged.
    const std::string expected_prefix =
        "2025/03/07 10:15:42.318 \x1b[1;31m[E]\x1b[0m [x.cpp:5]  boom\n" + untagged.text;
    ASSERT_EQ(out.substr(0, expected_prefix.size()), expected_prefix);
    const std::string warning = out.substr(expected_prefix.size());
    // "<time> <coloured [W]>  stop...": the time is the real clock's.
    ASSERT_EQ(warning.size(), 23 + std::string(" \x1b[1;33m[W]\x1b[0m  stop...\n").size());
    EXPECT_EQ(warning.substr(23), " \x1b[1;33m[W]\x1b[0m  stop...\n");
    EXPECT_EQ(warning[4], '/');
    EXPECT_EQ(warning[19], '.');
}

} // namespace

namespace {

TEST(LoggerTest, OutsideTextIsEscapedAndCut) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::string out;
    };
    // Line breaks become \r and \n, while other control bytes, tab and NUL included, take the \x
    // form; quotes and bytes from 0x80 up stay as they are. The length 15 keeps the text after the
    // embedded NUL. With limit 4, the first four of ten bytes are kept and the full size is noted.
    const Case cases[] = {
        {R"({"Records":[{"s3":{"object":{"key":"a.jpg"}}}]})", 100,
         R"({"Records":[{"s3":{"object":{"key":"a.jpg"}}}]})"},
        {"a\r\nb", 100, "a\\r\\nb"},
        {std::string("t\tnul\0esc\x1b del\x7f", 15), 100, "t\\x09nul\\x00esc\\x1b del\\x7f"},
        {"caf\xc3\xa9 \xff", 100, "caf\xc3\xa9 \xff"},
        {"0123456789", 4, "0123... (cut, 10 bytes in all)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(platform::log::outside_text(c.in, c.limit), c.out);
    }
}

TEST(LoggerTest, NonWaitingLinesAreDroppedAndCountedWhenTheQueueIsFull) {
    RecordingOutput::Shared shared;
    Logger logger;
    logger.add_output(std::make_unique<RecordingOutput>(shared));
    logger.start_async(2);
    // Holding the output's lock stalls the writer with the queue full behind it.
    std::uint64_t dropped = 0;
    {
        std::lock_guard stall(shared.mutex);
        for (int i = 0; i < 10; ++i) {
            // A waiting write would deadlock here: this thread holds the lock that the writer
            // needs before it can make room.
            logger.write_nowait(Level::Error, "line " + std::to_string(i));
        }
        // What readiness looks at: a full queue and the drops so far.
        const auto backlog = logger.backlog();
        EXPECT_EQ(backlog.capacity, 2u);
        EXPECT_EQ(backlog.queued, 2u);
        // Two lines sit in the queue and the writer may hold one more, so at least 7 of the 10
        // found no room.
        EXPECT_GE(backlog.dropped, 7u);
        dropped = backlog.dropped;
    }
    // Flush after the lock is released; inside the block it would wait for a writer that cannot
    // move.
    logger.flush();
    // Reporting the drops in the log does not take them back from the running total.
    EXPECT_EQ(logger.backlog().dropped, dropped);
    EXPECT_EQ(logger.backlog().queued, 0u);
    logger.write(Level::Error, "f.cpp", 1, "after");
    // Stopping ends the background writing, so the lines can then be read without the lock.
    logger.stop();
    std::string all;
    for (const auto& line : shared.lines) {
        all += line.text;
    }
    EXPECT_LT(shared.lines.size(), 10u);
    EXPECT_NE(all.find("log lines dropped: the log queue was full"), std::string::npos) << all;
    EXPECT_NE(all.find("after"), std::string::npos);
}

} // namespace
