/*
 * Exercises a log file output on real files in a scratch directory: opening, appending, rotating
 * by lines, size or day, and removing old rotated files. Time comes from a fake clock and from the
 * time stamped on a line, so midnight can be crossed without waiting. Most tests open an output
 * with small limits, write lines through it, then read the live file and the rotated ones back.
 * Rotation is decided before a line is written, which explains where the expected lines end up.
 */
#include "platform/log/file_output.h"
#include "support/test_clock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using platform::Clock;
using platform::log::FileOutput;
using platform::log::FileRotationLimits;
using platform::log::Level;
using platform::log::Line;

using FakeClock = testsupport::TestClock;

// Today (by the real clock, so that file times on disk stay near the fake clock) at a local hour,
// moved by whole days.
Clock::time_point today_at(int hour, int days_later = 0) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    // May run past the end of the month; mktime below carries it over, so day 31 plus one becomes
    // the first of the next month.
    tm.tm_mday += days_later;
    tm.tm_hour = hour;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // Lets mktime work out whether daylight saving applies at the new time; the flag copied from
    // now could move the hour by one on a day when the clocks change.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Uses local time like today_at, so the date agrees with the day the tests mean. The text takes
// ten characters and a terminator, which fits the buffer.
std::string date_of(Clock::time_point t) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

std::string read_file(const fs::path& path) {
    // Binary mode keeps line ends as they are on disk. A file that can't be opened reads as "", so
    // an empty result alone doesn't prove that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

unsigned permissions_of(const fs::path& path) {
    // Zeroed first, so a failed stat gives 0 after the recorded failure instead of stray bits. The
    // mask drops the file type and keeps the permission bits.
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The line feed belongs to the text, so line_at(t, "a") adds two bytes to the file; the size test
// counts on that.
Line line_at(Clock::time_point time, const std::string& text) {
    Line line;
    line.time = time;
    line.level = Level::Error;
    line.text = text + "\n";
    return line;
}

class FileOutputTest : public testing::Test {
protected:
    void SetUp() override {
        // Process id and test name keep tests that run in parallel out of each other's directory.
        // What an earlier run left under the same name is removed first, since existing lines and
        // rotated numbers would change the results.
        dir_ = fs::path(testing::TempDir()) /
               ("file_output_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        log_ = dir_ / "glimmerbox.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Gives null after recording the failure, so callers must ASSERT the pointer before they use
    // it. A fatal assertion can't be used here, because those work only in functions that return
    // void.
    std::unique_ptr<FileOutput> open(FileRotationLimits limits = {}) {
        auto output =
            FileOutput::create(platform::log::file_settings_text(log_.string()), clock_, limits);
        EXPECT_TRUE(output) << (output ? "" : output.error().message);
        return output ? std::move(*output) : nullptr;
    }

    // The number is padded to three digits, as in glimmerbox.2000-01-01.001.log, and the date is
    // the local day of the time given.
    fs::path rotated(Clock::time_point t, int n) const {
        return dir_ / fmt::format("glimmerbox.{}.{:03}.log", date_of(t), n);
    }

    fs::path dir_;
    fs::path log_;
    FakeClock clock_{today_at(12)};
};

TEST_F(FileOutputTest, SettingsText) {
    // Backslashes are doubled to make valid JSON, and the text also carries a limit of 7 days,
    // which the cleanup test relies on.
    EXPECT_EQ(platform::log::file_settings_text(R"(C:\app\logs\glimmerbox.log)"),
              R"({"filename":"C:\\app\\logs\\glimmerbox.log","maxdays":7})");
    auto parsed = platform::log::parse_file_settings(
        platform::log::file_settings_text(R"(/var/log/odd\name.log)"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->filename, R"(/var/log/odd\name.log)");
    EXPECT_EQ(parsed->max_days, 7);

    // These break the text in different ways: bad JSON, text after the object, an array, no
    // filename, a number given as a string, nothing at all. The parser and create must both refuse
    // them.
    const char* invalid[] = {
        R"({"filename":"/tmp/a"b.log","maxdays":7})", // a quote in the path is not escaped
        R"({"filename":"/tmp/a.log","maxdays":7)",
        R"({"filename":"/tmp/a.log"} trailing)",
        R"(["/tmp/a.log"])",
        R"({"maxdays":7})",
        R"({"filename":"/tmp/a.log","maxdays":"7"})",
        "",
    };
    for (const char* text : invalid) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(platform::log::parse_file_settings(text));
        EXPECT_FALSE(FileOutput::create(text, clock_));
    }
}

TEST_F(FileOutputTest, OpenErrorsWhenTheDirectoryIsMissing) {
    const auto missing = dir_ / "no-such-dir" / "glimmerbox.log";
    auto output = FileOutput::create(platform::log::file_settings_text(missing.string()), clock_);
    ASSERT_FALSE(output);
    EXPECT_NE(output.error().message.find(missing.string()), std::string::npos);
    // A missing directory is an error to report; opening must not create it.
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    platform::log::Logger logger;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(platform::log::add_file_output(
        logger, platform::log::file_settings_text(missing.string()), clock_));
    const std::string err = testing::internal::GetCapturedStderr();
    // Exactly one line feed means the failure is told once, in a single line that names the path.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("log file output"), std::string::npos) << err;
    EXPECT_NE(err.find(missing.string()), std::string::npos) << err;
}

TEST_F(FileOutputTest, AppendsWithLivePermissionsAndCountsExistingLines) {
    // The temporary stream closes at the end of the statement, so the three lines are on disk
    // before the output opens the file and counts them.
    std::ofstream(log_) << "old 1\nold 2\nold 3\n";
    // Starts the file at 0600, so the 0660 seen below must come from opening it.
    fs::permissions(log_, fs::perms::owner_read | fs::perms::owner_write);
    // Three lines are there already: the fourth fills the file, the fifth rotates it.
    auto output = open({.max_lines = 4});
    ASSERT_TRUE(output);
    EXPECT_EQ(permissions_of(log_), 0660u);

    const auto t = today_at(13);
    ASSERT_TRUE(output->write(line_at(t, "new 4")));
    EXPECT_EQ(read_file(log_), "old 1\nold 2\nold 3\nnew 4\n");
    // The file already holds its four lines, so it is renamed first and this line starts the new
    // one. The renamed file becomes read-only, 0440.
    ASSERT_TRUE(output->write(line_at(t, "new 5")));
    EXPECT_EQ(read_file(log_), "new 5\n");
    EXPECT_EQ(read_file(rotated(t, 1)), "old 1\nold 2\nold 3\nnew 4\n");
    EXPECT_EQ(permissions_of(rotated(t, 1)), 0440u);
    EXPECT_EQ(permissions_of(log_), 0660u);
}

TEST_F(FileOutputTest, RotatesAtSizeByTheBytesAlreadyThere) {
    std::ofstream(log_) << std::string(9, 'x'); // no line feed: size alone counts
    auto output = open({.max_size = 10});
    ASSERT_TRUE(output);
    const auto t = today_at(13);
    // Nine bytes are still below ten, so the line goes in without a rotation even though it passes
    // the limit; the next write is the one that finds the file full.
    ASSERT_TRUE(output->write(line_at(t, "a"))); // 11 bytes now
    ASSERT_TRUE(output->write(line_at(t, "b")));
    EXPECT_EQ(read_file(rotated(t, 1)), std::string(9, 'x') + "a\n");
    EXPECT_EQ(read_file(log_), "b\n");
}

TEST_F(FileOutputTest, MidnightRotationTakesTheNewDateThenCountsUp) {
    auto output = open({.max_lines = 2});
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->write(line_at(today_at(23), "day one")));
    output->check_rotation_now(); // same day, nothing due
    EXPECT_FALSE(fs::exists(rotated(today_at(23), 1)));
    EXPECT_EQ(read_file(log_), "day one\n");

    // The timer fires just after midnight.
    const auto midnight = today_at(0, 1) + std::chrono::nanoseconds(100);
    clock_.set(midnight);
    output->check_rotation_now();
    // The rotated file is named for the day on which it was rotated, so yesterday's line sits
    // under the new date. The next check makes sure that the old date was not used.
    EXPECT_EQ(read_file(rotated(midnight, 1)), "day one\n");
    EXPECT_FALSE(fs::exists(rotated(today_at(12), 1)));
    EXPECT_EQ(read_file(log_), "");

    // The first line of the new day finds the file rotated already.
    const auto t = midnight + std::chrono::seconds(1);
    ASSERT_TRUE(output->write(line_at(t, "day two a")));
    ASSERT_TRUE(output->write(line_at(t, "day two b")));
    ASSERT_TRUE(output->write(line_at(t, "day two c"))); // line limit: second rotation that day
    // Number 1 of that date was taken at midnight, so the line limit moves on to 2. Had the first
    // line of the day rotated again, the numbers would be shifted.
    EXPECT_EQ(read_file(rotated(midnight, 2)), "day two a\nday two b\n");
    EXPECT_EQ(read_file(log_), "day two c\n");
}

TEST_F(FileOutputTest, LineOfANewDayRotatesWithItsOwnDate) {
    auto output = open();
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->write(line_at(today_at(13), "today")));
    // Only the time on the line moves to the next day; the fake clock stays at noon today. The
    // write must notice the new day from the line itself.
    const auto tomorrow = today_at(1, 1);
    ASSERT_TRUE(output->write(line_at(tomorrow, "tomorrow")));
    EXPECT_EQ(read_file(rotated(tomorrow, 1)), "today\n");
    EXPECT_EQ(read_file(log_), "tomorrow\n");
}

TEST_F(FileOutputTest, FailedRotationsAreReportedAndWritingGoesOn) {
    const auto t = today_at(13);
    auto output = open({.max_lines = 1, .max_number = 2});
    ASSERT_TRUE(output);
    ASSERT_TRUE(output->write(line_at(t, "first")));

    // Every number of the day is taken: the line stays in the live file.
    std::ofstream(rotated(t, 1)) << "taken";
    // With max_number at 2, these two files use up all the numbers for the day.
    std::ofstream(rotated(t, 2)) << "taken";
    testing::internal::CaptureStderr();
    // The write still succeeds: a failed rotation costs no line, it just lets the live file grow
    // past its limit of one.
    ASSERT_TRUE(output->write(line_at(t, "second")));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("\"" + log_.string() + "\""), std::string::npos) << err;
    EXPECT_NE(err.find("Rotate: Cannot find free log number to rename " + log_.string()),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(log_), "first\nsecond\n");

    // The live file vanished: reported, and a new one takes the line.
    fs::remove(rotated(t, 2));
    fs::remove(log_);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(output->write(line_at(t, "third")));
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Rotate: "), std::string::npos) << err;
    EXPECT_EQ(read_file(log_), "third\n");
    EXPECT_EQ(permissions_of(log_), 0660u);
    EXPECT_FALSE(fs::exists(rotated(t, 2)));
}

TEST_F(FileOutputTest, NameWithoutDotTakesLogSuffix) {
    // The dot in the directory name is the point: a suffix search over the whole path would split
    // it at "with" instead of finding that the file name has none.
    fs::create_directories(dir_ / "with.dot");
    log_ = dir_ / "with.dot" / "service";
    auto output = open({.max_lines = 1});
    ASSERT_TRUE(output);
    const auto t = today_at(13);
    ASSERT_TRUE(output->write(line_at(t, "a")));
    ASSERT_TRUE(output->write(line_at(t, "b")));
    EXPECT_EQ(read_file(dir_ / "with.dot" / fmt::format("service.{}.001.log", date_of(t))), "a\n");
}

TEST_F(FileOutputTest, OldRotatedFilesGoOnlyAfterARotation) {
    // Eight and six days lie on either side of the seven-day limit. Both are converted to the file
    // clock, the one last_write_time takes.
    const auto old_time =
        std::chrono::file_clock::from_sys(clock_.now() - std::chrono::hours(24 * 8));
    const auto recent_time =
        std::chrono::file_clock::from_sys(clock_.now() - std::chrono::hours(24 * 6));
    // Age is judged by the modification time, not by the date in the name: the 2000-01-03 file is
    // six days old on disk and stays. Subdirectories are covered too, while another prefix or
    // another extension protects a file whatever its age.
    struct File {
        fs::path path;
        bool old;
        bool removed;
    };
    fs::create_directories(dir_ / "archive");
    const File files[] = {
        {dir_ / "glimmerbox.2000-01-01.001.log", true, true},
        {dir_ / "archive" / "glimmerbox.2000-01-02.001.log", true, true},
        {dir_ / "glimmerbox.2000-01-03.001.log", false, false},
        {dir_ / "other.2000-01-01.001.log", true, false},
        {dir_ / "glimmerbox.2000-01-01.001.txt", true, false},
    };
    for (const File& f : files) {
        std::ofstream(f.path) << "x";
        // Set after the write, which would otherwise leave the current time on the file.
        fs::last_write_time(f.path, f.old ? old_time : recent_time);
        fs::permissions(f.path, fs::perms::owner_read | fs::perms::group_read);
    }

    auto output = open({.max_lines = 1});
    ASSERT_TRUE(output);
    const auto t = today_at(13);
    ASSERT_TRUE(output->write(line_at(t, "a")));
    // Without this wait, the checks below could pass merely because a cleanup had not finished
    // yet.
    output->wait_for_cleanup();
    for (const File& f : files) {
        EXPECT_TRUE(fs::exists(f.path)) << "not at start: " << f.path;
    }

    ASSERT_TRUE(output->write(line_at(t, "b"))); // rotates
    output->wait_for_cleanup();
    for (const File& f : files) {
        EXPECT_EQ(fs::exists(f.path), !f.removed) << f.path;
    }
    EXPECT_TRUE(fs::exists(rotated(t, 1)));
    EXPECT_EQ(read_file(log_), "b\n");
}

TEST_F(FileOutputTest, LoggerLinesReachTheFile) {
    platform::log::Logger logger(clock_);
    ASSERT_TRUE(platform::log::add_file_output(
        logger, platform::log::file_settings_text(log_.string()), clock_));
    logger.start_async();
    logger.write(Level::Error, "/x/queue.cpp", 3, "Write to queue file:/q/1");
    logger.write_untagged_nowait("[HTTP] accept failed");
    // Stopping comes before the read, because lines written in asynchronous mode may not have
    // reached the file until then.
    logger.stop();
    const std::string time = platform::log::format_time(clock_.now());
    // The source path and line number given to write don't show up in the output. The untagged
    // line gets the time but no level. Both times can be compared exactly because the logger runs
    // on the fake clock.
    EXPECT_EQ(read_file(log_),
              time + " [E]  Write to queue file:/q/1\n" + time + " [HTTP] accept failed\n");
}

} // namespace
