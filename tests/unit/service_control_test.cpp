#include "platform/service_control/service_control.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/service_control/glimmerbox_service.h"
#include "platform/service_control/readiness.h"
#include "platform/service_control/unit_file.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
namespace sc = platform::service_control;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A stand-in systemctl: logs its arguments one call per line and chatters on both outputs like
// the real one. `is-active` answers with the next line of the "states" file, then "inactive". A
// file "fail-<verb>" makes that verb fail.
constexpr const char* kFakeSystemctl = R"(#!/bin/sh
dir='@DIR@'
echo "$*" >> "$dir/log"
if [ "$1" = is-active ]; then
    state=inactive
    if [ -s "$dir/states" ]; then
        state=$(head -n 1 "$dir/states")
        tail -n +2 "$dir/states" > "$dir/states.next"
        mv "$dir/states.next" "$dir/states"
    fi
    echo "$state"
    [ "$state" = active ] && exit 0
    exit 3
fi
echo "systemctl chatter" >&2
echo "systemctl chatter"
if [ -e "$dir/fail-$1" ]; then
    echo "Failed to $1 unit" >&2
    exit 1
fi
exit 0
)";

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(unit_dir());
        std::string script = kFakeSystemctl;
        script.replace(script.find("@DIR@"), 5, tmp_.path().string());
        write_file(fake(), script);
        fs::permissions(fake(), fs::perms::owner_all);
        manager_.unit_dir = unit_dir();
        manager_.systemctl = fake().string();
        manager_.poll_interval = std::chrono::milliseconds(1);
    }

    fs::path unit_dir() const { return tmp_.path() / "units"; }
    fs::path unit_file() const { return unit_dir() / "GlimmerboxService.service"; }
    fs::path fake() const { return tmp_.path() / "systemctl"; }
    std::string calls() const {
        return fs::exists(tmp_.path() / "log") ? read_file(tmp_.path() / "log") : "";
    }
    void fail_verb(const std::string& verb) const {
        write_file(tmp_.path() / ("fail-" + verb), "");
    }
    void states(const std::string& lines) const { write_file(tmp_.path() / "states", lines); }

    TempDir tmp_{"gbsvc"};
    sc::ServiceDescription desc_ = sc::glimmerbox_service();
    sc::ServiceManager manager_;
};

TEST_F(ServiceControlTest, InstallWritesTheUnitAndEnablesItQuietly) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto r = sc::install(desc_, manager_);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");

    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    const std::string unit = read_file(unit_file());
    EXPECT_NE(unit.find("# 岚舟minio文件压缩及回调触发服务\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nDescription=Tarnwell glimmerbox service.\n"), std::string::npos);
    EXPECT_NE(unit.find("\nAfter=network-online.target\n"), std::string::npos);
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("\nExecStart=" + *sc::exec_program(exe) + " service\n"), std::string::npos);
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos);
    EXPECT_NE(unit.find("[Install]\nWantedBy=multi-user.target\n"), std::string::npos);
    EXPECT_LT(unit.find("[Unit]"), unit.find("[Service]"));
    EXPECT_LT(unit.find("[Service]"), unit.find("[Install]"));
    EXPECT_EQ(calls(), "daemon-reload\nenable GlimmerboxService.service\n");
}

TEST_F(ServiceControlTest, SecondInstallFailsAndChangesNothing) {
    ASSERT_TRUE(sc::install(desc_, manager_));
    const std::string first = read_file(unit_file());
    const std::string log = calls();

    desc_.executable = "/elsewhere/glimmerbox";
    const auto again = sc::install(desc_, manager_);
    EXPECT_FALSE(again);
    EXPECT_EQ(read_file(unit_file()), first);
    EXPECT_EQ(calls(), log);
}

TEST_F(ServiceControlTest, InstallTakesTheUnitAwayWhenSystemdRefusesIt) {
    for (const char* verb : {"daemon-reload", "enable"}) {
        SCOPED_TRACE(verb);
        fs::remove(tmp_.path() / "log");
        fail_verb(verb);
        const auto r = sc::install(desc_, manager_);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("Failed to " + std::string(verb) + " unit"),
                  std::string::npos)
            << r.error().message;
        EXPECT_FALSE(fs::exists(unit_file()));
        fs::remove(tmp_.path() / ("fail-" + std::string(verb)));
    }
    // Only the enable failure has a registration to forget.
    EXPECT_EQ(calls(), "daemon-reload\nenable GlimmerboxService.service\ndaemon-reload\n");
    EXPECT_TRUE(sc::install(desc_, manager_));
}

TEST_F(ServiceControlTest, InstallWithoutSystemctlFailsAndLeavesNoUnit) {
    manager_.systemctl = (tmp_.path() / "no-such-systemctl").string();
    EXPECT_FALSE(sc::install(desc_, manager_));
    EXPECT_FALSE(fs::exists(unit_file()));
}

TEST_F(ServiceControlTest, UninstallDisablesAndRemoves) {
    ASSERT_TRUE(sc::install(desc_, manager_));
    fs::remove(tmp_.path() / "log");
    const auto r = sc::uninstall(desc_, manager_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_EQ(calls(), "disable GlimmerboxService.service\ndaemon-reload\n");
    // Installed again afterwards, as new.
    EXPECT_TRUE(sc::install(desc_, manager_));
}

TEST_F(ServiceControlTest, UninstallOfAMissingUnitFailsWithoutCallingSystemd) {
    EXPECT_FALSE(sc::uninstall(desc_, manager_));
    EXPECT_EQ(calls(), "");
}

TEST_F(ServiceControlTest, UninstallKeepsTheUnitWhenDisableFails) {
    ASSERT_TRUE(sc::install(desc_, manager_));
    fail_verb("disable");
    EXPECT_FALSE(sc::uninstall(desc_, manager_));
    EXPECT_TRUE(fs::exists(unit_file()));
}

TEST_F(ServiceControlTest, StartDoesNotWait) {
    ASSERT_TRUE(sc::start(desc_, manager_));
    EXPECT_EQ(calls(), "start --no-block GlimmerboxService.service\n");
    fail_verb("start");
    EXPECT_FALSE(sc::start(desc_, manager_));
}

TEST_F(ServiceControlTest, StopPollsUntilTheUnitIsDown) {
    struct Case {
        const char* states;
        int polls;
    } const cases[] = {
        {"", 1},
        {"active\ndeactivating\ndeactivating\n", 4},
        {"deactivating\nfailed\n", 2},
        {"deactivating\nunknown\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.states);
        fs::remove(tmp_.path() / "log");
        states(c.states);
        const auto r = sc::stop(desc_, manager_);
        ASSERT_TRUE(r) << r.error().message;
        std::string expected = "stop GlimmerboxService.service\n";
        for (int i = 0; i < c.polls; ++i) {
            expected += "is-active GlimmerboxService.service\n";
        }
        EXPECT_EQ(calls(), expected);
    }
}

TEST_F(ServiceControlTest, StopFailures) {
    // systemd never lets go within the limit.
    manager_.stop_timeout = std::chrono::milliseconds(0);
    states("deactivating\ndeactivating\n");
    EXPECT_FALSE(sc::stop(desc_, manager_));
    EXPECT_EQ(calls(), "stop GlimmerboxService.service\nis-active GlimmerboxService.service\n");

    // A refused stop is not followed by polling.
    fs::remove(tmp_.path() / "log");
    fail_verb("stop");
    EXPECT_FALSE(sc::stop(desc_, manager_));
    EXPECT_EQ(calls(), "stop GlimmerboxService.service\n");
}

TEST_F(ServiceControlTest, ExecStartWordsReadBackAsWritten) {
    struct Case {
        const char* word;
        const char* program; // nullptr: systemd cannot run such a path
        const char* argument;
    } const cases[] = {
        {"/usr/lib/glimmerbox/glimmerbox", "/usr/lib/glimmerbox/glimmerbox",
         "/usr/lib/glimmerbox/glimmerbox"},
        {"/opt/my box/gb", R"("/opt/my box/gb")", R"("/opt/my box/gb")"},
        // The program path is not variable-expanded, the arguments are.
        {"/opt/100%/$HOME/gb", "/opt/100%%/$HOME/gb", "/opt/100%%/$$HOME/gb"},
        {"/opt/岚舟/gb", "/opt/岚舟/gb", "/opt/岚舟/gb"},
        {"/opt/a\"b/gb", nullptr, R"("/opt/a\"b/gb")"},
        {"/opt/it's/gb", nullptr, R"("/opt/it\'s/gb")"},
        {"/opt/a\\b/gb", nullptr, R"("/opt/a\\b/gb")"},
        {"/opt/a\tb\n", nullptr, R"("/opt/a\tb\n")"},
        {"", nullptr, R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        const auto program = sc::exec_program(c.word);
        if (c.program == nullptr) {
            EXPECT_FALSE(program);
        } else {
            ASSERT_TRUE(program) << program.error().message;
            EXPECT_EQ(*program, c.program);
        }
        EXPECT_EQ(sc::exec_argument(c.word), c.argument);
    }
}

TEST_F(ServiceControlTest, UnitTextKeepsEachSettingOnOneLine) {
    sc::ServiceDescription desc{"S",
                                "50% done\nExecStartPre=/bin/false",
                                "two\nlines",
                                {"service", "a b"},
                                "/opt/my box/gb"};
    const auto unit = sc::render_unit(desc, desc.executable);
    ASSERT_TRUE(unit) << unit.error().message;
    EXPECT_NE(unit->find("# two lines\n"), std::string::npos) << *unit;
    EXPECT_NE(unit->find("\nDescription=50%% done ExecStartPre=/bin/false\n"), std::string::npos);
    EXPECT_NE(unit->find("\nExecStart=\"/opt/my box/gb\" service \"a b\"\n"), std::string::npos);
}

TEST_F(ServiceControlTest, InstallRefusesAProgramPathSystemdCannotRun) {
    desc_.executable = "/opt/it's/glimmerbox";
    EXPECT_FALSE(sc::install(desc_, manager_));
    EXPECT_FALSE(fs::exists(unit_file()));
    EXPECT_EQ(calls(), "");
}

// The readiness messages reach the socket systemd names in NOTIFY_SOCKET.
TEST_F(ServiceControlTest, ReadinessReachesTheNotifySocket) {
    TempDir tmp("gbnotify");
    const fs::path socket_path = tmp.path() / "notify";
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    const char* old = std::getenv("NOTIFY_SOCKET");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    EXPECT_TRUE(sc::under_service_manager());
    sc::notify_ready();
    sc::notify_stopping();
    if (old != nullptr) {
        ::setenv("NOTIFY_SOCKET", saved.c_str(), 1);
    } else {
        ::unsetenv("NOTIFY_SOCKET");
    }

    char buf[64];
    for (const char* expected : {"READY=1", "STOPPING=1"}) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_GT(n, 0) << expected;
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), expected);
    }
    ::close(fd);
}

} // namespace
