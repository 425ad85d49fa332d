// The process shell end to end: the real binary in its own install directory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testsupport::ServiceInstance;

TEST(IntegrationShell, ServesIndexAndStaticAndStopsCleanlyOnSigint) {
    ServiceInstance svc(ServiceInstance::Options{.config = "log_level = 6"});

    auto index = testsupport::http_get(svc.url("/some/page?x=1"));
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(index.body, HasSubstr("/some/page?x=1"));
    EXPECT_THAT(index.body, HasSubstr("0.1.1"));
    EXPECT_TRUE(index.header("date").has_value());

    // The url is HTML-escaped in the page.
    auto escaped = testsupport::http_get(svc.url("/a?q=%3Cscript%3E<b>"));
    EXPECT_THAT(escaped.body, Not(HasSubstr("<b>")));

    const std::string png = testsupport::read_file(svc.root() / "static/sample.png");
    auto full = testsupport::http_get(svc.url("/static/sample.png"));
    EXPECT_EQ(full.status, 200);
    EXPECT_EQ(full.body, png);
    EXPECT_EQ(full.header("content-type"), "image/png");
    auto last_modified = full.header("last-modified");
    ASSERT_TRUE(last_modified.has_value());

    auto range =
        testsupport::http({"GET", svc.url("/static/sample.png"), {}, {"Range: bytes=0-9"}, 10000});
    // A byte range counts from zero and includes its end: 0-9 is ten bytes, hence substr(0, 10).
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, png.substr(0, 10));

    // The date goes back exactly as it was received, so the file counts as unchanged and the
    // answer is 304 without a body.
    auto conditional = testsupport::http({"GET",
                                          svc.url("/static/sample.png"),
                                          {},
                                          {"If-Modified-Since: " + *last_modified},
                                          10000});
    EXPECT_EQ(conditional.status, 304);
    EXPECT_TRUE(conditional.body.empty());

    // %2f becomes a slash only after decoding, so a check on the raw path would miss the two steps
    // up to conf/app.conf. The status is left open; what counts is that the configuration's text
    // does not come back.
    auto traversal = testsupport::http_get(svc.url("/static/..%2f..%2fconf/app.conf"));
    EXPECT_THAT(traversal.body, Not(HasSubstr("HTTPPort")));

    auto odd_method = testsupport::http({"FOO", svc.url("/"), {}, {}, 10000});
    EXPECT_EQ(odd_method.status, 405);

    // interrupt() gives the exit status, so 0 means an orderly stop. The log is read only
    // afterwards, when nothing can be added to it.
    EXPECT_EQ(svc.interrupt(), 0);
    // Queued lines are written before the process ends.
    std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("[I] [main.cpp:"));
    EXPECT_THAT(log, HasSubstr("http server Running on http://127.0.0.1:"));
    EXPECT_THAT(svc.stdout_text(), HasSubstr("stop..."));
    EXPECT_THAT(svc.stdout_text(), HasSubstr("\x1b[1;34m[I]\x1b[0m"));
}

TEST(IntegrationShell, FullLogFileIsRotatedAndOldRotatedFilesGo) {
    namespace fs = std::filesystem;
    // Not started yet: the log files have to be in place before the process opens its log.
    ServiceInstance svc(ServiceInstance::Options{.config = "log_level = 6", .start = false});
    const fs::path logs = svc.root() / "logs";
    fs::create_directories(logs);
    // A live file at the size limit (sparse: no disk is used) rotates at the first line.
    { std::ofstream(logs / "glimmerbox.log").put('x'); }
    // 268435456 is 256 * 1024 * 1024, or 256 MiB. One real byte is followed by a hole, which is
    // enough because rotation goes by the reported size.
    fs::resize_file(logs / "glimmerbox.log", 268435456);
    const auto now = fs::file_time_type::clock::now();
    testsupport::write_file(logs / "glimmerbox.2000-01-01.001.log", "old");
    // Both old rotated files carry dates from 2000 in their names, so it is the write time that
    // decides: 8 days old goes, 6 days old stays.
    fs::last_write_time(logs / "glimmerbox.2000-01-01.001.log", now - std::chrono::hours(24 * 8));
    testsupport::write_file(logs / "glimmerbox.2000-01-02.001.log", "recent");
    fs::last_write_time(logs / "glimmerbox.2000-01-02.001.log", now - std::chrono::hours(24 * 6));
    // Older than the other two, but its name is not that of a rotated log, so the clean-up must
    // leave it alone.
    testsupport::write_file(logs / "other.log", "not ours");
    fs::last_write_time(logs / "other.log", now - std::chrono::hours(24 * 30));

    svc.start();
    // Serving means the server has logged that it runs.
    EXPECT_EQ(testsupport::http_get(svc.url("/")).status, 200);
    EXPECT_EQ(svc.interrupt(), 0);

    const std::time_t t = std::time(nullptr);
    std::tm day{};
    localtime_r(&t, &day);
    char rotated_name[64];
    // A rotated file is named after the local day, with 001 for the first rotation of that day.
    std::strftime(rotated_name, sizeof rotated_name, "glimmerbox.%Y-%m-%d.001.log", &day);
    const fs::path rotated = logs / rotated_name;
    ASSERT_TRUE(fs::exists(rotated));
    // The size is unchanged, so the first line went into the new live file and not onto the end of
    // the full one.
    EXPECT_EQ(fs::file_size(rotated), 268435456u);
    // A rotated file becomes read-only for owner and group (0440), while the live one stays
    // writable for both (0660). Neither gives access to others.
    EXPECT_EQ(fs::status(rotated).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::group_read);
    EXPECT_EQ(fs::status(logs / "glimmerbox.log").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write);
    EXPECT_THAT(svc.log_text(), HasSubstr("http server Running on"));
    EXPECT_FALSE(fs::exists(logs / "glimmerbox.2000-01-01.001.log"));
    EXPECT_TRUE(fs::exists(logs / "glimmerbox.2000-01-02.001.log"));
    EXPECT_TRUE(fs::exists(logs / "other.log"));
}

TEST(IntegrationShell, MissingTemplateGivesAnEmpty500AndTheServiceGoesOn) {
    // No views are copied, so the index template is missing. Start-up accepts that; only the
    // request for the page fails.
    ServiceInstance svc(ServiceInstance::Options{.config = "log_level = 2", .copy_views = false});
    // The second round shows that the first failure neither ended the process nor left it unable
    // to answer.
    for (int i = 0; i < 2; ++i) {
        auto reply = testsupport::http_get(svc.url("/"));
        EXPECT_EQ(reply.status, 500);
        EXPECT_TRUE(reply.body.empty());
    }
    EXPECT_EQ(svc.interrupt(), 0);
    std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("[C]"));
    EXPECT_THAT(log, HasSubstr("the request url is  /"));
    EXPECT_THAT(log, HasSubstr("Handler crashed with error template not found"));
}

TEST(IntegrationShell, StartUpFailuresEndWithNonZeroStatus) {
    {
        // The process ends before it listens, so the helper must not wait for the port.
        ServiceInstance svc(ServiceInstance::Options{.config = "this line has no equals sign",
                                                     .wait_until_listening = false});
        auto status = svc.process().wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(svc.stderr_text(), HasSubstr("this line has no equals sign"));
    }
    {
        // The start is held back until the broken template is in place. A template that cannot be
        // parsed stops the start-up, unlike a missing one, which only fails the request.
        ServiceInstance svc(ServiceInstance::Options{
            .config = "", .copy_views = false, .wait_until_listening = false, .start = false});
        testsupport::write_file(svc.root() / "views/index/index.html", "{{#open}} never closed");
        svc.start();
        auto status = svc.process().wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(svc.stderr_text(), HasSubstr("index/index.html"));
    }
}

TEST(IntegrationShell, OptionsAndVerbs) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string stderr_text;
    } const cases[] = {
        {{"-x"}, 2, "flag provided but not defined: -x\nUsage of "},
        {{"-h"}, 0, "Usage of "},
        {{"--help"}, 0, "  -socketorder string\n    \tprevious initialization order"},
        {{"-graceful", "install"}, 0, ""},
        {{"Install"}, 0, ""},
        {{"SERVICE"}, 0, ""},
        {{"bogus", "extra"}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
        ServiceInstance svc(
            ServiceInstance::Options{.config = "", .args = c.args, .wait_until_listening = false});
        // An empty optional, from a process that has not ended in time, equals no status, so a
        // hang fails here too.
        EXPECT_EQ(svc.process().wait(std::chrono::seconds(20)), c.status);
        // HasSubstr with an empty string would pass on any output, so an empty expectation is
        // compared exactly: these calls must print nothing to stderr.
        if (c.stderr_text.empty()) {
            EXPECT_EQ(svc.stderr_text(), "");
        } else {
            EXPECT_THAT(svc.stderr_text(), HasSubstr(c.stderr_text));
        }
    }
}

// A stand-in useradd that always refuses: no test may create a real account, and the tests run
// as root in CI.
void write_refusing_useradd(const std::filesystem::path& path) {
    // Prints an error on stderr and ends with 10, so a test can see both that the message is
    // passed on and that the failure is noticed.
    testsupport::write_file(path,
                            "#!/bin/sh\necho \"useradd: cannot lock /etc/passwd\" >&2\nexit 10\n");
    // The owner's execute bit is needed, as the script is run by its path.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// "Overall exposure level for X.service: 1.6 OK" in systemd-analyze's answer.
std::optional<double> overall_exposure(const std::string& report) {
    // Finds the marker, then the first ": " after it, and reads the number behind those two
    // characters. In the line quoted above strtod starts at 1.6 and stops at the blank before OK.
    // If either piece is missing the result is nullopt, so an unexpected report fails the test.
    const std::string marker = "Overall exposure level for ";
    const auto at = report.find(marker);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto colon = report.find(": ", at);
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    return std::strtod(report.c_str() + colon + 2, nullptr);
}

TEST(IntegrationShell, SystemdVerbsWriteTheUnitAndCallSystemctl) {
    testsupport::TempDir tools;
    const auto unit_dir = tools.path() / "units";
    std::filesystem::create_directories(unit_dir);
    const auto calls = tools.path() / "calls.txt";
    const auto systemctl = tools.path() / "systemctl";
    // Appends its arguments to calls.txt, one call a line, and answers is-active with inactive, so
    // the stop verb finds the unit stopped at once. The final exit 0 is needed because the bracket
    // test fails for the other verbs and would otherwise set the script's status.
    testsupport::write_file(systemctl, "#!/bin/sh\necho \"$@\" >> " + calls.string() +
                                           "\n[ \"$1\" = is-active ] && echo inactive\nexit 0\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    write_refusing_useradd(tools.path() / "useradd");
    std::map<std::string, std::string> env{
        {"GLIMMERBOX_UNIT_DIR", unit_dir.string()},
        {"GLIMMERBOX_SYSTEMCTL", systemctl.string()},
        {"GLIMMERBOX_USERADD", (tools.path() / "useradd").string()}};

    // "daemon" is an account every Debian system has.
    auto run_verb = [&](const std::string& verb) {
        // Each verb gets a process and a ServiceInstance of its own. The unit directory and the
        // fake tools in env are shared, which carries the installed unit from one verb to the
        // next. The instance is destroyed on return, so the root is used only as text.
        ServiceInstance svc(ServiceInstance::Options{.config = "service_user = daemon",
                                                     .env = env,
                                                     .args = {verb},
                                                     .wait_until_listening = false});
        EXPECT_EQ(svc.process().wait(std::chrono::seconds(20)), 0) << verb;
        EXPECT_EQ(svc.stdout_text() + svc.stderr_text(), "") << verb;
        return svc.root().string();
    };
    const std::string root = run_verb("install");
    const auto unit = unit_dir / "GlimmerboxService.service";
    const std::string text = testsupport::read_file(unit);
    // The newlines on both sides pin the whole line, so an extra argument in the command would
    // fail.
    EXPECT_THAT(text, HasSubstr("\nExecStart=" + root + "/glimmerbox service\n"));
    EXPECT_THAT(text, HasSubstr("\nUser=daemon\nGroup=daemon\n"));
    EXPECT_THAT(text, HasSubstr("\nReadWritePaths=" + root + "/logs " + root + "/tmp\n"));
    EXPECT_THAT(text, HasSubstr("Type=notify"));
    EXPECT_THAT(text, HasSubstr("Tarnwell glimmerbox service."));

    // systemd's own judgement of the sandbox (systemd-analyze comes with the systemd package).
    auto analysis =
        platform::process::run({"systemd-analyze", "security", "--offline=yes", unit.string()});
    // The analysis works offline on the unit file, so no running systemd is needed.
    ASSERT_TRUE(analysis) << analysis.error().message;
    const auto exposure = overall_exposure(analysis->out);
    ASSERT_TRUE(exposure.has_value()) << analysis->out << analysis->err;
    // The exposure level runs from 0 to 10 and lower is tighter, so loosening the unit's sandbox
    // can push it over this limit.
    EXPECT_LE(*exposure, 2.0) << analysis->out;

    run_verb("install"); // a second install changes nothing
    EXPECT_EQ(testsupport::read_file(unit), text);

    run_verb("start");
    run_verb("stop");
    run_verb("uninstall");
    EXPECT_FALSE(std::filesystem::exists(unit));
    // The verbs all appended to this one file. The checks below look for each call, not for their
    // order.
    std::string log = testsupport::read_file(calls);
    EXPECT_THAT(log, HasSubstr("enable GlimmerboxService.service"));
    EXPECT_THAT(log, HasSubstr("start --no-block GlimmerboxService.service"));
    EXPECT_THAT(log, HasSubstr("is-active GlimmerboxService.service"));
    EXPECT_THAT(log, HasSubstr("disable GlimmerboxService.service"));
}

TEST(IntegrationShell, InstallLetsTheServiceWriteALogFileKeptElsewhere) {
    testsupport::TempDir tools;
    const auto systemctl = tools.path() / "systemctl";
    testsupport::write_file(systemctl, "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    write_refusing_useradd(tools.path() / "useradd");
    // systemd splits ReadWritePaths at blanks, so the blank in this directory name forces the path
    // to be quoted in the unit.
    const auto log_dir = tools.path() / "var log" / "gb";
    ServiceInstance svc(ServiceInstance::Options{
        .config = "service_user = daemon\nlog_path = " + (log_dir / "gb.log").string(),
        .env = {{"GLIMMERBOX_UNIT_DIR", tools.path().string()},
                {"GLIMMERBOX_SYSTEMCTL", systemctl.string()},
                {"GLIMMERBOX_USERADD", (tools.path() / "useradd").string()}},
        .args = {"install"},
        .wait_until_listening = false});
    EXPECT_EQ(svc.process().wait(std::chrono::seconds(20)), 0);
    const std::string root = svc.root().string();
    EXPECT_THAT(testsupport::read_file(tools.path() / "GlimmerboxService.service"),
                HasSubstr("\nReadWritePaths=" + root + "/logs " + root + "/tmp \"" +
                          log_dir.string() + "\"\n"));
    // Nothing in the test made this directory, so install did. systemd would not start a unit with
    // a ReadWritePaths entry that does not exist.
    EXPECT_TRUE(std::filesystem::is_directory(log_dir));
}

TEST(IntegrationShell, InstallSaysHowToCreateAMissingAccount) {
    testsupport::TempDir tools;
    const auto useradd = tools.path() / "useradd";
    write_refusing_useradd(useradd);
    ServiceInstance svc(ServiceInstance::Options{
        .config = "service_user = gb-no-such-account",
        .env = {{"GLIMMERBOX_UNIT_DIR", tools.path().string()},
                {"GLIMMERBOX_SYSTEMCTL", (tools.path() / "no-systemctl").string()},
                {"GLIMMERBOX_USERADD", useradd.string()}},
        .args = {"install"},
        .wait_until_listening = false});
    // The verb ends with 0 although the account could not be made; the failure shows in stderr and
    // in the absence of a unit file.
    EXPECT_EQ(svc.process().wait(std::chrono::seconds(20)), 0);
    EXPECT_THAT(svc.stderr_text(), HasSubstr("cannot lock /etc/passwd"));
    // The hint names the configured useradd path and the account from the settings, so it can be
    // run as it stands.
    EXPECT_THAT(svc.stderr_text(), HasSubstr("create it with `" + useradd.string() +
                                             " --system --no-create-home --shell /usr/sbin/nologin "
                                             "gb-no-such-account` as root"));
    EXPECT_FALSE(std::filesystem::exists(tools.path() / "GlimmerboxService.service"));
}

TEST(IntegrationShell, CtrlCEndsAWaitingStopVerb) {
    testsupport::TempDir tools;
    const auto systemctl = tools.path() / "systemctl";
    // The unit never stops: `stop` would wait for minutes.
    testsupport::write_file(systemctl,
                            "#!/bin/sh\n[ \"$1\" = is-active ] && echo active\nexit 0\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms::owner_all);
    ServiceInstance svc(
        ServiceInstance::Options{.config = "",
                                 .env = {{"GLIMMERBOX_UNIT_DIR", tools.path().string()},
                                         {"GLIMMERBOX_SYSTEMCTL", systemctl.string()}},
                                 .args = {"stop"},
                                 .wait_until_listening = false});
    // Gives the process time to start and reach its wait. The running() check then rules out that
    // it had ended by itself, which would leave the signal nothing to interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(svc.process().running());
    // 128 plus the signal number is the shell convention for a command ended by a signal: SIGINT
    // is 2, so 130 is expected.
    EXPECT_EQ(svc.process().signal_and_wait(SIGINT, std::chrono::seconds(5)), 128 + SIGINT);
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    // path_ is built from dir_, which works because members are initialised in the order of
    // declaration and dir_ comes first.
    NotifySocket() : path_(dir_.path() / "notify") {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the copied path is followed by the NUL that ends it. The path has to be
        // shorter than sun_path.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string text = path_.string();
        std::copy(text.begin(), text.end(), address.sun_path);
        // EXPECT and not ASSERT, because a failing ASSERT returns a value, which a constructor
        // does not allow.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    std::string path() const { return path_.string(); }
    // The messages that came within `wait`.
    std::string received(std::chrono::milliseconds wait) {
        std::string all;
        pollfd pfd{fd_, POLLIN, 0};
        // Waits up to `wait` for the first message. After that the wait is 0, so the loop takes
        // what is already queued and returns without further delay. Called with 0, it never
        // blocks.
        while (::poll(&pfd, 1, static_cast<int>(wait.count())) > 0) {
            char buffer[512];
            // One recv takes one datagram; the newline added below keeps the messages apart.
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(n)).append("\n");
            wait = std::chrono::milliseconds(0);
        }
        return all;
    }

private:
    testsupport::TempDir dir_{"gbnotify"};
    std::filesystem::path path_;
    int fd_ = -1;
};

// The public port is bound before systemd hears READY: a port that is taken ends the start-up
// with status 1 and a message that names it, and READY is never sent.
TEST(IntegrationShell, PortInUseEndsTheStartUpBeforeReady) {
    // Port 0 in the zeroed address lets the kernel choose, and getsockname tells which port it
    // was. fd stays open until the first run is over, which keeps the port taken.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(fd, 1);
    const int taken = ntohs(addr.sin_port);

    NotifySocket notify;
    ServiceInstance svc(ServiceInstance::Options{.config = "HTTPPort = " + std::to_string(taken) +
                                                           "\nlog_level = 2",
                                                 .env = {{"NOTIFY_SOCKET", notify.path()}},
                                                 .args = {"service"},
                                                 .wait_until_listening = false});
    const auto status = svc.process().wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_THAT(svc.stderr_text(),
                HasSubstr("cannot serve HTTP, not starting: listen tcp 127.0.0.1:" +
                          std::to_string(taken) + ": bind: "));
    EXPECT_THAT(svc.log_text(), HasSubstr("ListenAndServe:  "));
    // The process has ended, so whatever it sent is already queued and no wait is needed. The call
    // also empties the socket for the second run.
    EXPECT_THAT(notify.received(std::chrono::milliseconds(0)), Not(HasSubstr("READY=1")));
    ::close(fd);

    // With the port free, READY follows.
    ServiceInstance serving(ServiceInstance::Options{
        .config = "log_level = 2", .env = {{"NOTIFY_SOCKET", notify.path()}}, .args = {"service"}});
    // The socket was drained above, so this READY comes from the second process.
    EXPECT_THAT(notify.received(std::chrono::seconds(20)), HasSubstr("READY=1"));
    EXPECT_EQ(serving.interrupt(), 0);
}

} // namespace
