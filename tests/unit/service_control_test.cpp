#include "platform/service_control/service_control.h"

#include <pwd.h>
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
                                "/opt/my box/gb",
                                {},
                                {}};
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

// A stand-in useradd: logs its arguments, creates the account in the fake user database (a file
// "account" that the test's lookup reads) and succeeds, unless a file "useradd-fails" holds the
// complaint it then makes.
constexpr const char* kFakeUseradd = R"(#!/bin/sh
dir='@DIR@'
echo "$*" >> "$dir/useradd.log"
if [ -e "$dir/useradd-fails" ]; then
    cat "$dir/useradd-fails" >&2
    exit 1
fi
[ -e "$dir/useradd-forgets" ] || touch "$dir/account"
exit 0
)";

class ServiceAccountTest : public ServiceControlTest {
protected:
    void SetUp() override {
        ServiceControlTest::SetUp();
        std::string script = kFakeUseradd;
        script.replace(script.find("@DIR@"), 5, tmp_.path().string());
        write_file(useradd(), script);
        fs::permissions(useradd(), fs::perms::owner_all);
        manager_.useradd = useradd().string();
        manager_.lookup_account = [dir = tmp_.path()](const std::string& name) {
            return fs::exists(dir / "account") ? std::optional<sc::Account>(sc::Account{
                                                     name, ::geteuid(), ::getegid(), "svcgroup"})
                                               : std::nullopt;
        };
        desc_.user = "svcuser";
        desc_.writable_paths = {install_dir() / "logs", install_dir() / "tmp"};
        desc_.executable = install_dir() / "glimmerbox";
    }

    fs::path useradd() const { return tmp_.path() / "useradd"; }
    fs::path install_dir() const { return tmp_.path() / "opt gb"; }
    std::string useradd_calls() const {
        const auto log = tmp_.path() / "useradd.log";
        return fs::exists(log) ? read_file(log) : "";
    }
    void account_exists() const { write_file(tmp_.path() / "account", ""); }
};

TEST_F(ServiceAccountTest, InstallWritesASandboxedUnitForTheAccount) {
    account_exists();
    const auto r = sc::install(desc_, manager_);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(useradd_calls(), "");
    EXPECT_TRUE(fs::is_directory(install_dir() / "logs"));
    EXPECT_TRUE(fs::is_directory(install_dir() / "tmp"));

    const std::string unit = read_file(unit_file());
    const std::string dir = install_dir().string();
    for (const auto& line : {
             "ExecStart=\"" + dir + "/glimmerbox\" service",
             std::string("User=svcuser"),
             std::string("Group=svcgroup"),
             "ReadWritePaths=\"" + dir + "/logs\" \"" + dir + "/tmp\"",
             std::string("ProtectSystem=strict"),
             std::string("NoNewPrivileges=yes"),
             std::string("CapabilityBoundingSet="),
             std::string("PrivateTmp=yes"),
             std::string("PrivateDevices=yes"),
             std::string("ProtectHome=yes"),
             std::string("RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX"),
             std::string("SystemCallFilter=@system-service"),
             std::string("UMask=0027"),
             std::string("LimitNOFILE=65536"),
         }) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
    }
    // Every sandbox line belongs to [Service].
    EXPECT_LT(unit.find("[Service]"), unit.find("User="));
    EXPECT_LT(unit.find("SystemCallFilter="), unit.find("[Install]"));
}

TEST_F(ServiceAccountTest, AMissingAccountIsCreatedOrTheRefusalSaysHow) {
    const std::string useradd_args = "--system --no-create-home --shell /usr/sbin/nologin svcuser";
    struct Case {
        const char* name;
        const char* fails;  // the complaint of a failing useradd, or nullptr
        bool forgets;       // useradd succeeds without creating the account
        bool missing;       // no useradd program at all
        const char* detail; // part of the refusal, or nullptr when install succeeds
    } const cases[] = {
        {"created", nullptr, false, false, nullptr},
        {"not root", "useradd: Permission denied.", false, false, "useradd: Permission denied."},
        {"still unknown", nullptr, true, false, "the account is still unknown"},
        {"no program", nullptr, false, true, "no-such-useradd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* f :
             {"account", "useradd.log", "useradd-fails", "useradd-forgets", "log"}) {
            fs::remove(tmp_.path() / f);
        }
        fs::remove(unit_file());
        if (c.fails != nullptr) {
            write_file(tmp_.path() / "useradd-fails", std::string(c.fails) + "\n");
        }
        if (c.forgets) {
            write_file(tmp_.path() / "useradd-forgets", "");
        }
        manager_.useradd =
            c.missing ? (tmp_.path() / "no-such-useradd").string() : useradd().string();

        const auto r = sc::install(desc_, manager_);
        if (c.detail == nullptr) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(useradd_calls(), useradd_args + "\n");
            EXPECT_NE(read_file(unit_file()).find("\nUser=svcuser\nGroup=svcgroup\n"),
                      std::string::npos);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, sc::kNoServiceAccount);
        EXPECT_NE(r.error().message.find(c.detail), std::string::npos) << r.error().message;
        EXPECT_NE(r.error().message.find("create it with `" + manager_.useradd + " " +
                                         useradd_args + "` as root"),
                  std::string::npos)
            << r.error().message;
        EXPECT_FALSE(fs::exists(unit_file()));
        EXPECT_EQ(calls(), "");
    }
}

TEST_F(ServiceAccountTest, NothingIsTouchedWhenTheUnitCannotBeWritten) {
    struct Case {
        const char* name;
        bool installed;       // the unit file is there already
        const char* bad_path; // a writable path systemd cannot take, or nullptr
        const char* user;     // the account asked for
    } const cases[] = {
        {"already installed", true, nullptr, "svcuser"},
        {"unusable writable path", false, "/opt/it's/tmp", "svcuser"},
        {"blank in the account name", false, nullptr, "svc user"},
        {"line break in the account name", false, nullptr, "svc\nExecStartPre=/bin/sh"},
        {"option for a name", false, nullptr, "-ounique"},
        {"number for a name", false, nullptr, "1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.installed) {
            write_file(unit_file(), "x");
        }
        if (c.bad_path != nullptr) {
            desc_.writable_paths.emplace_back(c.bad_path);
        }
        desc_.user = c.user;
        EXPECT_FALSE(sc::install(desc_, manager_));
        EXPECT_EQ(useradd_calls(), "");
        EXPECT_FALSE(fs::exists(install_dir()));
        EXPECT_EQ(calls(), "");
        fs::remove(unit_file());
        desc_.writable_paths.resize(2);
    }
}

// Run as root, install hands the writable directories and what an earlier run left in them to
// the account, changing links themselves and never what they point to.
TEST_F(ServiceAccountTest, InstallAsRootHandsTheWritableTreeToTheAccount) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    constexpr uid_t kUid = 54321;
    constexpr gid_t kGid = 54322;
    manager_.lookup_account = [](const std::string& name) {
        return std::optional<sc::Account>(sc::Account{name, kUid, kGid, "svcgroup"});
    };
    const fs::path outside = tmp_.path() / "outside.txt";
    write_file(outside, "not the service's");
    fs::create_directories(install_dir() / "tmp/queue");
    write_file(install_dir() / "tmp/queue/7", "{}");
    fs::create_symlink(outside, install_dir() / "tmp/link");

    const auto r = sc::install(desc_, manager_);
    ASSERT_TRUE(r) << r.error().message;
    for (const char* sub : {"logs", "tmp", "tmp/queue", "tmp/queue/7", "tmp/link"}) {
        SCOPED_TRACE(sub);
        struct stat st {};
        ASSERT_EQ(::lstat((install_dir() / sub).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUid);
        EXPECT_EQ(st.st_gid, kGid);
    }
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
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
