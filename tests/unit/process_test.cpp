/*
 * Runs real programs through process::run and checks what comes back: exit code or signal,
 * captured output, truncation, time-out, and the descriptors, signal state, environment and limits
 * the child starts with. Two functions are also called directly: child_environment on a fixed
 * list, and find_executable on a small directory tree built by a fixture. Most tests walk a table
 * of cases and trace the current one, so a failure names its row. Several tests change state of
 * the whole test process, such as signal dispositions, environment variables, standard output or
 * the working directory. That change has to be in place before the child is started and is undone
 * when the scope or fixture ends.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/unique_fd.h"
#include "platform/process/executable_search.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace process = platform::process;
using std::chrono::milliseconds;
using testsupport::TempDir;
using testsupport::write_file;

// The value of a "Name:\t..." line of /proc/<pid>/status.
std::string status_field(const std::string& status, const std::string& name) {
    // Matches only at the start of a line, because rfind with position 0 cannot look further
    // along. For "SigBlk:\t0000" the name and colon take 7 characters, so the search for the value
    // starts at index 7, skips the tab and returns from index 8. A field with nothing but blanks
    // after the colon would make substr throw.
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    // Can't equal a hexadecimal mask, so an absent field fails the comparison and shows up in its
    // message.
    return "<missing>";
}

// Blocks signals in this thread and ignores others for the scope of a test, as the service does.
class ScopedSignalState {
public:
    // A blocked mask and ignored signals both survive exec, unlike handlers, so a child would
    // inherit them unless they are reset. The mask belongs to the calling thread, while the
    // dispositions apply to the whole process.
    ScopedSignalState() {
        sigset_t block;
        ::sigemptyset(&block);
        ::sigaddset(&block, SIGINT);
        ::sigaddset(&block, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ignore, &old_pipe_);
        ::sigaction(SIGHUP, &ignore, &old_hup_);
    }
    // Puts back the saved state, not the defaults, since the test runner may have been started
    // with settings of its own.
    ~ScopedSignalState() {
        ::sigaction(SIGHUP, &old_hup_, nullptr);
        ::sigaction(SIGPIPE, &old_pipe_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    // A copy would restore the old state a second time, possibly after something else had changed
    // it.
    ScopedSignalState(const ScopedSignalState&) = delete;
    ScopedSignalState& operator=(const ScopedSignalState&) = delete;

private:
    sigset_t old_mask_{};
    struct sigaction old_pipe_ {};
    struct sigaction old_hup_ {};
};

TEST(ProcessTest, ChildStartsWithEmptySignalMaskAndDefaultDispositions) {
    // Has to exist before run is called, as the child takes its signal state from the calling
    // thread and process.
    ScopedSignalState blocked;
    auto result = process::run({"cat", "/proc/self/status"});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    // Each mask is 64 bits in hexadecimal, with signal n at bit n-1. Left unreset, SIGINT (2) and
    // SIGTERM (15) would give 4002 here, and SIGHUP (1) and SIGPIPE (13) would give 1001 in the
    // ignored mask.
    EXPECT_EQ(status_field(result->out, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(result->out, "SigIgn"), "0000000000000000");
}

TEST(ProcessTest, ChildSeesNoDescriptorOfOursButTheStandardOnes) {
    // Opened the way Boost opens its sockets: without close-on-exec.
    platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
    platform::UniqueFd file(::open("/proc/self/status", O_RDONLY));
    // Rules out a failed call as well as a number from 0 to 2, which the final comparison could
    // not tell from the child's own standard descriptors.
    ASSERT_GE(socket.get(), 3);
    ASSERT_GE(file.get(), 3);

    auto result = process::run({"ls", "-l", "/proc/self/fd"});
    ASSERT_TRUE(result) << result.error().message;
    // "lr-x------ 1 root root 64 Jan  1 00:00 0 -> /dev/null"; ls's own handle on the listed
    // directory points into /proc and is left out.
    std::set<std::string> fds;
    std::istringstream in(result->out);
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" -> ");
        // The "total" line has no arrow and is skipped. The target begins 4 characters after the
        // arrow's position, the length of " -> ".
        if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) {
            continue;
        }
        // The descriptor number sits between the last blank before the arrow and the arrow itself:
        // "0" in the sample line above.
        const auto blank = line.rfind(' ', arrow - 1);
        fds.insert(line.substr(blank + 1, arrow - blank - 1));
        if (line.substr(blank + 1, arrow - blank - 1) == "0") {
            EXPECT_EQ(line.substr(arrow + 4), "/dev/null");
        }
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << result->out;
}

TEST(ProcessTest, ChildGetsOnlyTheEnvironmentItNeeds) {
    // Laid out like environ, ending in a null pointer. The last entries are near misses: MYPATH
    // and PATHX contain an accepted name without being it, LCX lacks the underscore of the LC_
    // names, and one entry has no value at all.
    const char* const env[] = {"PATH=/usr/bin",
                               "LANG=C.UTF-8",
                               "LC_ALL=C",
                               "LC_TIME=de_DE",
                               "TZ=UTC",
                               "http_proxy=http://p:1",
                               "HTTPS_PROXY=http://p:2",
                               "NO_PROXY=h",
                               "all_proxy=socks5://p:3",
                               "AWS_ACCESS_KEY_ID=AKIA",
                               "AWS_SECRET_ACCESS_KEY=s3cret",
                               "AWS_SESSION_TOKEN=tok",
                               "GLIMMERBOX_CONFIG=/etc/x.conf",
                               "HOME=/root",
                               "LD_PRELOAD=/tmp/evil.so",
                               "MYPATH=/x",
                               "PATHX=/x",
                               "LCX=1",
                               "no equals sign",
                               nullptr};
    // Compared as a vector, so the kept entries must also stay in their original order.
    const std::vector<std::string> expected = {
        "PATH=/usr/bin",          "LANG=C.UTF-8", "LC_ALL=C",
        "LC_TIME=de_DE",          "TZ=UTC",       "http_proxy=http://p:1",
        "HTTPS_PROXY=http://p:2", "NO_PROXY=h",   "all_proxy=socks5://p:3"};
    EXPECT_EQ(process::child_environment(env), expected);

    // The real child sees the same choice from our own environment.
    testsupport::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "s3cret");
    // Gives the child a known variable that has to arrive in both modes, which shows that the
    // minimal one filters and does not just clear everything.
    testsupport::ScopedEnv zone("TZ", "UTC");
    struct Case {
        process::Environment environment;
        bool secret_seen;
    } const cases[] = {{process::Environment::minimal, false},
                       {process::Environment::inherit, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret_seen);
        process::Options options;
        options.environment = c.environment;
        auto result = process::run({"env"}, options);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->out.find("AWS_SECRET_ACCESS_KEY=s3cret") != std::string::npos,
                  c.secret_seen)
            << result->out;
        EXPECT_NE(result->out.find("TZ=UTC\n"), std::string::npos) << result->out;
        EXPECT_NE(result->out.find("PATH="), std::string::npos) << result->out;
    }
}

TEST(ProcessTest, AddressSpaceLimitHoldsFromTheStart) {
    struct Case {
        // In bytes, while the shell reports KiB: 512 * 1024 * 1024 / 1024 = 524288. A limit of 0
        // means none, not zero bytes.
        std::uint64_t limit;
        const char* shown; // by the shell's ulimit, in KiB
    } const cases[] = {{512ULL * 1024 * 1024, "524288\n"}, {0, "unlimited\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        process::Options options;
        options.address_space_limit = c.limit;
        auto result = process::run({"sh", "-c", "ulimit -v"}, options);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->out, c.shown);
        EXPECT_EQ(result->exit_code, 0);
    }
    // The program is still looked up as without a limit.
    process::Options options;
    options.address_space_limit = 512ULL * 1024 * 1024;
    // The failure must come back as an error from run that names the program, not as a result with
    // some exit code.
    auto missing = process::run({"no-such-program-here"}, options);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("no-such-program-here"), std::string::npos);
}

TEST(ProcessTest, ReportsHowTheProgramEnded) {
    struct Case {
        std::vector<std::string> argv;
        // It is -1 when a signal ended the program; signal is 0 when the program exited by itself.
        // In the last case cat returns at once on empty input, and "a b" arrives as a single
        // argument, so the shell counts 1.
        int exit_code;
        int signal;
        const char* out;
        const char* err;
    } const cases[] = {
        {{"true"}, 0, 0, "", ""},
        {{"sh", "-c", "exit 3"}, 3, 0, "", ""},
        {{"sh", "-c", "kill -USR1 $$"}, -1, SIGUSR1, "", ""},
        {{"sh", "-c", "echo out; echo err >&2; exit 1"}, 1, 0, "out\n", "err\n"},
        {{"sh", "-c", "cat; echo $# \"$1\"", "sh", "a b"}, 0, 0, "1 a b\n", ""}, // stdin empty
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.back());
        auto result = process::run(c.argv);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->signal, c.signal);
        EXPECT_EQ(result->out, c.out);
        EXPECT_EQ(result->err, c.err);
        EXPECT_FALSE(result->timed_out);
        EXPECT_FALSE(result->output_truncated);
        EXPECT_EQ(result->exited_cleanly(), c.exit_code == 0);
    }
}

TEST(ProcessTest, ErrorOutputGoesWhereAsked) {
    const std::vector<std::string> argv{"sh", "-c", "echo to-err >&2; echo to-out"};
    struct Case {
        process::ErrorOutput mode;
        const char* captured;
        bool on_our_stdout;
    } const cases[] = {
        {process::ErrorOutput::capture, "to-err\n", false},
        {process::ErrorOutput::to_our_stdout, "", true},
        {process::ErrorOutput::discard, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        process::Options options;
        options.error_output = c.mode;
        // GoogleTest redirects descriptor 1 itself, so text written there by a child process is
        // caught too. The redirection must be active before the child starts.
        testing::internal::CaptureStdout();
        auto result = process::run(argv, options);
        // Fetched before the assertion, which may leave the test early and would otherwise leave
        // standard output redirected.
        const std::string our_stdout = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->out, "to-out\n");
        EXPECT_EQ(result->err, c.captured);
        EXPECT_EQ(our_stdout.find("to-err") != std::string::npos, c.on_our_stdout) << our_stdout;
    }
}

TEST(ProcessTest, OutputBeyondTheLimitStopsTheProgram) {
    struct Case {
        std::vector<std::string> argv;
        std::size_t limit;
        // Bytes expected in the result: never more than the limit, even if the program had written
        // further.
        std::size_t kept;
        bool truncated;
    } const cases[] = {
        {{"printf", "12345"}, 5, 5, false}, // exactly the limit is fine
        {{"head", "-c", "100000", "/dev/zero"}, 1000, 1000, true},
        {{"yes"}, 4096, 4096, true}, // would never end by itself
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[0]);
        process::Options options;
        options.output_limit = c.limit;
        // A backstop: if the output limit failed to stop "yes", the run would still end, and the
        // checks on duration and timed_out would fail.
        options.time_limit = std::chrono::seconds(20);
        const auto start = std::chrono::steady_clock::now();
        auto result = process::run(c.argv, options);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(result->out.size(), c.kept);
        EXPECT_EQ(result->output_truncated, c.truncated);
        EXPECT_FALSE(result->timed_out);
        // A program stopped for its output does not count as a clean exit, although the kept part
        // is returned.
        EXPECT_EQ(result->exited_cleanly(), !c.truncated);
    }
}

TEST(ProcessTest, ErrorOutputBeyondItsLimitIsDroppedWithoutStopping) {
    process::Options options;
    // 300000 bytes are more than a pipe holds by default on Linux. If reading stopped after 10,
    // head would block and "done" would never be printed.
    options.error_limit = 10;
    auto result = process::run({"sh", "-c", "head -c 300000 /dev/zero >&2; echo done"}, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->err.size(), 10U);
    EXPECT_EQ(result->out, "done\n");
    EXPECT_TRUE(result->exited_cleanly());
}

TEST(ProcessTest, TimeLimitStopsTheProgram) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // The signal that finally ended the program. An ignored signal stays ignored across exec,
        // so the second sleep outlasts SIGTERM at about 300 ms and falls to SIGKILL after another
        // 300 ms of grace.
        int signal;
    } const cases[] = {
        {"sleep", {"sleep", "30"}, SIGTERM},
        {"ignores SIGTERM", {"sh", "-c", "trap '' TERM; exec sleep 30"}, SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process::Options options;
        options.time_limit = milliseconds(300);
        options.kill_grace = milliseconds(300);
        const auto start = std::chrono::steady_clock::now();
        auto result = process::run(c.argv, options);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(result->timed_out);
        EXPECT_EQ(result->signal, c.signal);
        EXPECT_FALSE(result->exited_cleanly());
    }
}

TEST(ProcessTest, OutputHeldOpenByAGrandchildDoesNotHoldTheCaller) {
    process::Options options;
    options.kill_grace = milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // The shell exits at once, but the background sleep keeps the inherited output open for 4
    // seconds. Waiting for end of file would therefore break the 3 second bound below.
    auto result = process::run({"sh", "-c", "sleep 4 & echo started"}, options);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(result->out, "started\n");
    EXPECT_TRUE(result->exited_cleanly());
}

TEST(ProcessTest, ProgramThatCannotStart) {
    auto missing = process::run({"gb-no-such-program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              "exec: \"gb-no-such-program\": executable file not found in $PATH");

    TempDir tmp;
    write_file(tmp.path() / "no-interpreter", "#!/gb/none\n");
    fs::permissions(tmp.path() / "no-interpreter", fs::perms::owner_all);
    // The script exists and is executable, so the lookup has nothing to object to. It is exec that
    // fails, with ENOENT for the missing interpreter, and that must reach the caller as an error.
    auto broken = process::run({(tmp.path() / "no-interpreter").string()});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, ENOENT);
    EXPECT_NE(broken.error().message.find("cannot run"), std::string::npos);
}

// A program "gbfake" in several places; the working directory is one of them.
class ExecutableSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The last entry makes gbfake itself a directory, a match by name that cannot be run.
        for (const char* dir : {"cwd", "cwd/rel", "abs", "abs2", "plain", "dirs/gbfake"}) {
            fs::create_directories(tmp_.path() / dir);
        }
        for (const char* dir : {"cwd", "cwd/rel", "abs", "abs2"}) {
            write_file(tmp_.path() / dir / "gbfake", "#!/bin/sh\necho fake\n");
            fs::permissions(tmp_.path() / dir / "gbfake", fs::perms::owner_all);
        }
        write_file(tmp_.path() / "plain/gbfake", "not executable");
        fs::permissions(tmp_.path() / "plain/gbfake", fs::perms::owner_read);
        // Must be read before the change below, or TearDown would have nowhere to return to.
        old_cwd_ = fs::current_path();
        // Both "." and "rel" now lead to a runnable gbfake, so a search that honoured relative
        // entries would find one.
        fs::current_path(tmp_.path() / "cwd");
    }
    // Runs before tmp_ is destroyed, so the process no longer stands inside the temporary tree by
    // then.
    void TearDown() override { fs::current_path(old_cwd_); }

    std::string dir(const char* name) const { return (tmp_.path() / name).string(); }

    TempDir tmp_{"gbpath"};
    fs::path old_cwd_;
};

TEST_F(ExecutableSearchTest, OnlyAbsoluteDirectoriesAreSearched) {
    const std::string found_abs = dir("abs") + "/gbfake";
    struct Case {
        // Empty entries, which traditionally mean the working directory, are passed over like
        // relative ones. In the longest case the two leading empties and the non-executable file
        // in plain are skipped, and abs wins over abs2 because it comes first. A trailing slash on
        // an entry must not double in the result.
        std::string path;
        std::string found; // empty: not found
    } const cases[] = {
        {".", ""},
        {"", ""},
        {"::", ""},
        {"rel", ""},
        {"./rel", ""},
        {dir("plain"), ""}, // not executable
        {dir("dirs"), ""},  // a directory of that name
        {".:" + dir("abs"), found_abs},
        {"::" + dir("plain") + ":" + dir("abs") + ":" + dir("abs2") + ":", found_abs},
        {dir("abs") + "/", found_abs},
        {dir("abs2") + ":" + dir("abs"), dir("abs2") + "/gbfake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        auto found = process::find_executable("gbfake", c.path);
        if (c.found.empty()) {
            ASSERT_FALSE(found) << *found;
            EXPECT_EQ(found.error().message,
                      "exec: \"gbfake\": executable file not found in $PATH");
        } else {
            ASSERT_TRUE(found) << found.error().message;
            EXPECT_EQ(*found, c.found);
        }
    }
    // A name with a slash is the caller's own choice of file.
    EXPECT_EQ(process::find_executable("./gbfake", "").value(), "./gbfake");
}

TEST_F(ExecutableSearchTest, RunSearchesOurPath) {
    {
        // The fixture's working directory would satisfy every entry here, the empty one at the end
        // included, yet the run must fail.
        testsupport::ScopedEnv path("PATH", ".:rel:");
        EXPECT_FALSE(process::run({"gbfake"}));
    }
    // Set after the inner block has put the old PATH back; run has to pick up the value current at
    // the time of the call.
    testsupport::ScopedEnv path("PATH", dir("abs"));
    auto result = process::run({"gbfake"});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->out, "fake\n");
}

} // namespace
