/*
 * Checks the daily removal of old cache files: finding the next local midnight, the expiry rule,
 * the day marker, the sweep and its place in the running service. The table tests call the time
 * functions directly. The fixture tests run DailyCleanup on two temporary directories, with
 * TestClock and StepTimer in place of real time: a granted wait moves the clock to its deadline,
 * so days pass without sleeping. Results are read back from captured log lines, the files left and
 * the marker. The last test starts a whole ServiceContext and checks that stopping it does not
 * wait for midnight.
 */
#include "service/cache/cleanup.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/md5/md5.h"
#include "service/cache/local_time.h"
#include "service/context/context.h"
#include "service/install_files.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/settings_keys.h"
#include "support/test_clock.h"
#include "tool/util.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using time_point = platform::Clock::time_point;
using testsupport::TestClock;

// The local time zone for the length of a test.
class ScopedTz {
public:
    // The C library keeps its own copy of the zone rules, so tzset() has to run after env_ has
    // changed TZ; the body runs once both members are built.
    explicit ScopedTz(const std::string& zone) : env_("TZ", zone) { ::tzset(); }

private:
    // Members are destroyed in reverse order of declaration. With the two swapped, tzset() would
    // still read the test's zone and leave it in force for later tests.
    struct Retzset {
        ~Retzset() { ::tzset(); }
    };
    Retzset retzset_; // destroyed after env_ has restored the variable
    testsupport::ScopedEnv env_;
};

// timegm() reads the fields as UTC whatever TZ says, so expected values do not depend on the zone
// under test. Years count from 1900 and months from 0 in std::tm, hence the two subtractions. The
// result is in whole seconds; callers add fractions themselves.
time_point utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

TEST(CleanupClockTest, NextLocalMidnightAcrossDaylightSaving) {
    struct Case {
        const char* zone;
        time_point now;
        time_point midnight;
    } const cases[] = {
        // The night clocks go forward: the next midnight is still in winter time.
        {"Europe/Berlin", utc(2024, 3, 30, 11), utc(2024, 3, 30, 23)},
        // The 23-hour day, then the 25-hour day.
        {"Europe/Berlin", utc(2024, 3, 31, 10), utc(2024, 3, 31, 22)},
        {"Europe/Berlin", utc(2024, 10, 26, 22, 30), utc(2024, 10, 27, 23)},
        // Exactly at midnight: the next one, a day later.
        {"Europe/Berlin", utc(2024, 1, 1, 23), utc(2024, 1, 2, 23)},
        // Summer time began at midnight: the day starts at 01:00 -02, also for a moment in the
        // last half hour before the skipped one.
        {"America/Sao_Paulo", utc(2018, 11, 3, 15), utc(2018, 11, 4, 3)},
        {"America/Sao_Paulo", utc(2018, 11, 4, 2, 30), utc(2018, 11, 4, 3)},
        {"Asia/Beirut", utc(2024, 3, 30, 21, 59, 59), utc(2024, 3, 30, 22)},
        {"America/Havana", utc(2024, 3, 9, 12), utc(2024, 3, 10, 5)},
        {"UTC", utc(2024, 2, 28, 23, 59, 59), utc(2024, 2, 29, 0)},
        {"UTC", utc(2023, 12, 31, 0), utc(2024, 1, 1, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.now.time_since_epoch().count()));
        ScopedTz tz(c.zone);
        EXPECT_EQ(platform::next_local_midnight(c.now), c.midnight);
        // One nanosecond later must give the same answer, also for the case that starts exactly at
        // midnight. A fraction of a second may neither be rounded up into the next day nor lost in
        // a way that returns the present midnight.
        EXPECT_EQ(platform::next_local_midnight(c.now + nanoseconds(1)), c.midnight);
    }
}

// The wall-clock fraction drops its trailing zeros, so 500 ms prints as .5, 1000 ns as .000001 and
// a whole second has no fraction. The monotonic part after m=+ keeps nine digits. The St. John's
// case covers an offset that is not a whole hour.
TEST(CleanupClockTest, WakeUpLineShowsTheMomentLikeThis) {
    struct Case {
        const char* zone;
        time_point wall;
        nanoseconds monotonic;
        const char* text;
    } const cases[] = {
        {"Europe/Berlin", utc(2024, 3, 30, 23) + std::chrono::milliseconds(500),
         seconds(3600) + nanoseconds(1), "2024-03-31 00:00:00.5 +0100 CET m=+3600.000000001"},
        {"Europe/Berlin", utc(2024, 7, 1, 22), nanoseconds(0),
         "2024-07-02 00:00:00 +0200 CEST m=+0.000000000"},
        {"UTC", utc(2024, 1, 2, 0) + nanoseconds(123456789), seconds(86400) + nanoseconds(120),
         "2024-01-02 00:00:00.123456789 +0000 UTC m=+86400.000000120"},
        {"America/St_Johns", utc(2024, 1, 2, 3, 30) + nanoseconds(1000), nanoseconds(999999999),
         "2024-01-02 00:00:00.000001 -0330 NST m=+0.999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ScopedTz tz(c.zone);
        EXPECT_EQ(service::wake_up_text(c.wall, c.monotonic), c.text);
        // The first ten characters of the expected line are the local date, so the same table
        // checks local_date(). In Berlin 2024-03-30 23:00 UTC must already give 2024-03-31.
        EXPECT_EQ(service::local_date(c.wall), std::string(c.text).substr(0, 10));
    }
}

// With 2 days the limit is 48 hours: a file exactly that old is kept, and one nanosecond more
// expires it. A negative age is a file modified after the start of the clean-up, which is kept.
// The largest int64 number of days cannot be expressed in nanoseconds, so the last case would fail
// if the multiplication wrapped round.
TEST(CleanupClockTest, ExpiredStrictlyAfterTheLifetime) {
    const time_point start = utc(2024, 5, 10, 12);
    struct Case {
        nanoseconds age;
        std::int64_t days;
        bool expired;
    } const cases[] = {
        {hours(48), 2, false},
        {hours(48) + nanoseconds(1), 2, true},
        {hours(24), 2, false},
        {hours(72), 2, true},
        {-hours(1), 1, false},
        {hours(24 * 365 * 100), std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age.count());
        EXPECT_EQ(service::cleanup_expired(start - c.age, c.days, start), c.expired);
    }
}

// A timer that lets `wakes` deadlines pass at once, moving the clock to each, then reports
// itself cancelled.
class StepTimer final : public platform::Timer {
public:
    StepTimer(TestClock& clock, int wakes) : clock_(clock), wakes_(wakes) {}
    bool wait_until(time_point deadline) override {
        std::lock_guard lock(mutex_);
        // The deadline is recorded before the decision, so a refused wait shows up too: with two
        // wakes the list ends up with three entries.
        deadlines_.push_back(deadline);
        if (cancelled_ || wakes_ == 0) {
            return false;
        }
        --wakes_;
        // Without this step the caller would see the old time after waking and work out the same
        // midnight again.
        clock_.set(deadline);
        return true;
    }
    // Nothing has to be woken here, because wait_until() never blocks; the flag makes the next
    // call return false even if wakes are left.
    void cancel() override {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    std::vector<time_point> deadlines() {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }

private:
    // Held by reference, so the clock must outlive the timer. The mutex below guards the remaining
    // three members.
    TestClock& clock_;
    std::mutex mutex_;
    int wakes_;
    bool cancelled_ = false;
    std::vector<time_point> deadlines_;
};

void set_mtime(const fs::path& path, time_point t) {
    const auto since = t.time_since_epoch();
    // Rounding down, not towards zero, keeps the nanosecond part between 0 and 999999999 even
    // before 1970: half a second before the epoch becomes -1 s plus 500000000 ns.
    const auto secs = std::chrono::floor<seconds>(since);
    const timespec times[2] = {
        {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())},
        {static_cast<time_t>(secs.count()), static_cast<long>((since - secs).count())}};
    // The flag sets the time of a link itself, not of its target, which the sweep test relies on.
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A clean-up in two temporary directories: the install root and the system temporary
// directory, Berlin time, the clock at 2024-03-30 12:00 local.
class DailyCleanupTest : public testing::Test {
protected:
    // The settings hold pointers to the clock and to the caller's timer, so both must outlive the
    // DailyCleanup built from them. days_ is copied in here, so a test has to change it before
    // calling run() or clear().
    service::CleanupSettings settings(platform::Timer& timer) {
        return {
            root_.path().string() + "/", temp_.path().string(), &clock_, &timer, nullptr, days_};
    }
    // One run of oneDayDoing that lets `wakes` midnights pass, and every clean-up it started.
    void run(int wakes) {
        // Declared before the clean-up so that it is destroyed after it.
        StepTimer timer(clock_, wakes);
        service::DailyCleanup cleanup(settings(timer));
        cleanup.oneDayDoing();
        ASSERT_TRUE(cleanup.wait_idle(std::chrono::seconds(20)));
        deadlines_ = timer.deadlines();
    }
    // Starts a clean-up directly, without the midnight loop; the timer grants no waits.
    void clear() {
        StepTimer timer(clock_, 0);
        service::DailyCleanup cleanup(settings(timer));
        cleanup.start_clear();
        ASSERT_TRUE(cleanup.wait_idle(std::chrono::seconds(20)));
    }
    platform::Status write_marker(std::string_view day) const {
        return service::write_install_file(temp_.path().string(), root_.path().string() + "/",
                                           "dayclear", day);
    }
    fs::path install_dir() const { return temp_.path() / "glimmerbox"; }
    fs::path marker() const {
        // The name hashes the root with its trailing slash, exactly as settings() and
        // write_marker() pass it. Without the slash the tests would look at a different file.
        return install_dir() / (platform::md5::md5_hex(root_.path().string() + "/") + "_dayclear");
    }
    fs::path cache() const { return root_.path() / "tmp/_cache"; }
    fs::path cache_file(const std::string& relative, time_point modified) {
        const fs::path path = cache() / relative;
        fs::create_directories(path.parent_path());
        testsupport::write_file(path, relative);
        // Has to come after the write, which would set the modification time to the present.
        set_mtime(path, modified);
        return path;
    }

    ScopedTz tz_{"Europe/Berlin"};
    testsupport::TempDir root_{"gbroot"};
    testsupport::TempDir temp_{"gbtemp"};
    // 11:00 UTC is noon in Berlin on the day before the clocks go forward, so the first midnights
    // are at 23:00 UTC and then 22:00 UTC.
    TestClock clock_{utc(2024, 3, 30, 11)};
    std::vector<time_point> deadlines_;
    std::int64_t days_ = 2; // proxy_cache_times
};

// Line ends around the date are ignored, but a trailing blank is not: "2024-03-30 " does not count
// as today and the clean-up runs.
TEST_F(DailyCleanupTest, MarkerDecidesTheStartUpCleanUp) {
    struct Case {
        std::optional<std::string> marker;
        bool runs;
    } const cases[] = {
        {std::nullopt, true},        {"2024-03-30\r\n", false}, {"2024-03-30", false},
        {"\n\r2024-03-30\n", false}, {"2024-03-30 ", true},     {"2024-03-29\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker.value_or("(none)"));
        testsupport::LogLines log;
        // Takes away the marker of the previous case, which would otherwise decide this one.
        fs::remove_all(install_dir());
        if (c.marker) {
            fs::create_directories(install_dir());
            testsupport::write_file(marker(), *c.marker);
        }
        run(0);
        EXPECT_EQ(log.count("Start to clear temp file"), c.runs ? 1U : 0U);
        // A clean-up that runs rewrites the marker with today's date and a CRLF; one that is
        // skipped leaves the bytes as they were. The marker is dereferenced just in skipped cases,
        // and those all have one.
        EXPECT_EQ(testsupport::read_file(marker()), c.runs ? "2024-03-30\r\n" : *c.marker);
    }
}

// A lifetime of 0 days turns the sweep off after its first log line: no end line, no deletion,
// even of a file from 2020, and no marker.
TEST_F(DailyCleanupTest, CachingOffLogsTheFirstLineOnly) {
    days_ = 0;
    const fs::path old = cache_file("ab/cd/old", utc(2020, 1, 1, 0));
    testsupport::LogLines log;
    run(0);
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Start to clear temp file"});
    EXPECT_TRUE(fs::exists(old));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(DailyCleanupTest, WakesAtEveryLocalMidnight) {
    testsupport::LogLines log;
    run(2);
    // Two granted wakes and the refused third wait. The gap between the first two is 23 hours
    // because of the clock change, the next is 24.
    EXPECT_EQ(deadlines_, (std::vector<time_point>{utc(2024, 3, 30, 23), utc(2024, 3, 31, 22),
                                                   utc(2024, 4, 1, 22)}));
    std::vector<std::string> wakes;
    for (const auto& m : log.messages()) {
        if (m.rfind("One day work ready to start ", 0) == 0) {
            wakes.push_back(m);
        }
    }
    ASSERT_EQ(wakes.size(), 2U);
    // The monotonic reading cannot be predicted, so its form is matched and not its value. The
    // zone changes from CET to CEST between the two lines.
    const std::regex first(
        R"(One day work ready to start 2024-03-31 00:00:00 \+0100 CET m=\+\d+\.\d{9})");
    const std::regex second(
        R"(One day work ready to start 2024-04-01 00:00:00 \+0200 CEST m=\+\d+\.\d{9})");
    EXPECT_TRUE(std::regex_match(wakes[0], first)) << wakes[0];
    EXPECT_TRUE(std::regex_match(wakes[1], second)) << wakes[1];
    // The start-up clean-up (no marker yet) and one per midnight.
    EXPECT_EQ(log.count("Start to clear temp file"), 3U);
}

TEST_F(DailyCleanupTest, SweepsFilesPastTheLifetimeInByteOrder) {
    const time_point start = clock_.now();
    const fs::path outside = root_.path() / "outside";
    testsupport::write_file(outside, "not ours");
    // Well past the lifetime, so this file would be deleted if the sweep followed the link to it.
    set_mtime(outside, start - hours(24 * 30));
    cache_file("3f/a9/young", start - hours(24));
    cache_file("3f/a9/edge", start - hours(48));
    const fs::path past_edge = cache_file("3f/a9/past-edge", start - hours(48) - nanoseconds(1));
    const fs::path old = cache_file("00/01/old", start - hours(72));
    fs::create_symlink(outside, cache() / "3f/link");
    // Gives the link an old time of its own, which makes the link itself due for removal.
    set_mtime(cache() / "3f/link", start - hours(72));
    // A directory of the cache replaced by a link to another folder: nothing there is swept.
    const fs::path elsewhere = root_.path() / "elsewhere";
    testsupport::write_file(elsewhere / "a9/old", "not ours either");
    set_mtime(elsewhere / "a9/old", start - hours(72));
    fs::create_symlink(elsewhere, cache() / "7a");
    // Set last, since creating an entry in the directory would renew its time.
    set_mtime(cache() / "3f", start - hours(24 * 10)); // directories stay, however old

    testsupport::LogLines log;
    clear();
    // The three are past-edge, old and the link.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Start to clear temp file",
                                                        "Clear temp file end,rm files:3"}));
    EXPECT_FALSE(fs::exists(past_edge));
    EXPECT_FALSE(fs::exists(old));
    // symlink_status() looks at the link itself; exists() would follow it and say nothing about
    // whether it was removed.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(cache() / "3f/link")));
    EXPECT_TRUE(fs::exists(outside)) << "links are not followed";
    EXPECT_TRUE(fs::exists(elsewhere / "a9/old")) << "nor linked directories entered";
    EXPECT_TRUE(fs::exists(cache() / "3f/a9/young"));
    EXPECT_TRUE(fs::exists(cache() / "3f/a9/edge"));
    EXPECT_TRUE(fs::is_directory(cache() / "00/01"));
    EXPECT_EQ(testsupport::read_file(marker()), "2024-03-30\r\n");
}

TEST_F(DailyCleanupTest, FileThatCannotBeDeletedIsLoggedAndCounted) {
    const fs::path stuck = cache_file("aa/bb/stuck", clock_.now() - hours(100));
    testsupport::LogLines log;
    // setfsuid() affects the calling thread and threads it starts later, so it must come before
    // clear() builds its DailyCleanup. The root directory is first opened for reading and
    // entering, so the other user can reach the file but not delete it.
    if (::geteuid() == 0) {
        // Root may delete anything: the clean-up runs as another user's file permissions.
        fs::permissions(root_.path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
        ::setfsuid(65534);
        clear();
        ::setfsuid(0);
    } else {
        // Deleting a file needs write permission on its directory, not on the file. The permission
        // is given back afterwards so that the tree can be removed.
        fs::permissions(stuck.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        clear();
        fs::permissions(stuck.parent_path(), fs::perms::owner_all);
    }
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_EQ(log.count("Clear temp file[" + stuck.string() + "] error:remove " + stuck.string() +
                        ": Permission denied"),
              1U);
    // The total includes files whose removal failed: this one is still there and yet counts as 1.
    EXPECT_EQ(log.count("Clear temp file end,rm files:1"), 1U);
}

TEST_F(DailyCleanupTest, PerInstallFilesStayInTheirOwnDirectory) {
    StepTimer timer(clock_, 0);
    service::DailyCleanup cleanup(settings(timer));
    EXPECT_FALSE(cleanup.getFileCache("dayclear")) << "missing";
    // Nothing has been written yet; the lookup alone creates the directory, open to its owner
    // alone.
    EXPECT_EQ(fs::symlink_status(install_dir()).permissions(), fs::perms::owner_all);
    ASSERT_TRUE(write_marker("2024-03-30"));
    EXPECT_EQ(*cleanup.getFileCache("dayclear"), "2024-03-30\r\n");
    // The mask can be read only by setting it, so it is put back at once. With 022 the marker must
    // have mode 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(static_cast<mode_t>(fs::status(marker()).permissions()), 0666 & ~mask);

    // A link where the marker goes is neither read nor written through.
    const fs::path elsewhere = temp_.path() / "elsewhere";
    testsupport::write_file(elsewhere, "keep");
    fs::remove(marker());
    fs::create_symlink(elsewhere, marker());
    EXPECT_FALSE(cleanup.getFileCache("dayclear"));
    // The write succeeds by replacing the link with a regular file, so the link's target keeps its
    // text.
    EXPECT_TRUE(write_marker("2024-03-31"));
    EXPECT_EQ(testsupport::read_file(elsewhere), "keep");
    EXPECT_EQ(testsupport::read_file(marker()), "2024-03-31\r\n");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(marker())));
}

TEST_F(DailyCleanupTest, ForeignPerInstallDirectoryIsNotUsed) {
    StepTimer timer(clock_, 0);
    service::DailyCleanup cleanup(settings(timer));
    const fs::path real = temp_.path() / "real";
    fs::create_directories(real);
    fs::create_symlink(real, install_dir());
    {
        // The inner scope ends this capture before the second half starts its own, so each count
        // covers its own half.
        testsupport::LogLines log;
        EXPECT_FALSE(cleanup.getFileCache("dayclear"));
        EXPECT_FALSE(write_marker("2024-03-30"));
        EXPECT_TRUE(fs::is_empty(real));
        // One line for the refused read and one for the refused write.
        EXPECT_EQ(
            log.count("per-install directory " + install_dir().string() + " not used: is a link"),
            2U);
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a directory of another user needs root";
    }
    // Removes the link, not the directory it points to, so that a real directory can take its
    // place.
    fs::remove(install_dir());
    fs::create_directories(install_dir());
    ASSERT_EQ(::chown(install_dir().c_str(), 65534, 65534), 0);
    testsupport::LogLines log;
    EXPECT_FALSE(cleanup.getFileCache("dayclear"));
    EXPECT_EQ(log.count("per-install directory " + install_dir().string() +
                        " not used: belongs to another user"),
              1U);
}

// TMPDIR and the settings are in place before the context is built. An empty thumbbucket must not
// keep the clean-up from starting.
TEST(CleanupServiceTest, StartRunsItWithoutThumbbucketAndStopEndsItAtOnce) {
    testsupport::TempDir temp;
    testsupport::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    testsupport::PublishedSettings published(
        testsupport::settings_with({{"thumbbucket", ""}, {"proxy_cache_times", ""}}));
    testsupport::LogLines log;
    service::ServiceContext context(tool::GetRootPath(), *service::settings());
    ASSERT_TRUE(context.Start());
    EXPECT_TRUE(testsupport::eventually([&] { return log.count("Start to clear temp file") == 1; },
                                        std::chrono::seconds(10)));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(context.Stop(std::chrono::seconds(5)), 0U);
    // The clean-up is then waiting for the next midnight. Ending well below the 5 seconds allowed
    // shows that the wait is cancelled and does not run into the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_TRUE(fs::is_directory(temp.path() / "glimmerbox"));
}

} // namespace
