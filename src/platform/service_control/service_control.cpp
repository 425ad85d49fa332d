/*
 * Registers a service with systemd and controls it by writing a unit file and running systemctl as
 * a child process. install settles the executable, checks the names and the text, provides the
 * account and its directories, and only then creates the unit file, reloads and enables. uninstall
 * undoes the last part in reverse order, while start and stop only talk to systemctl. No state is
 * kept between calls: the unit file on disk tells an installed service from a missing one, and
 * ServiceManager brings the directory, programs, timings and account lookup. The first failing
 * step ends a verb, and its message goes up to the caller.
 */
#include "platform/service_control/service_control.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/core/sizes.h"
#include "platform/core/unique_fd.h"
#include "platform/service_control/command.h"
#include "platform/service_control/unit_file.h"

namespace platform::service_control {

namespace {

// Runs systemctl with `args`; a non-zero exit status is a failure that carries systemctl's own
// complaint.
Result<CommandOutput> systemctl(const ServiceManager& manager,
                                std::initializer_list<std::string_view> args) {
    // The command is built twice side by side: argv keeps the words apart for run_command, while
    // `what` joins them for error messages, as in "systemctl enable web.service".
    std::vector<std::string> argv{manager.systemctl};
    std::string what = manager.systemctl;
    for (const auto a : args) {
        argv.emplace_back(a);
        what += ' ';
        what += a;
    }
    auto output = run_command(argv);
    if (!output) {
        return output;
    }
    // A program that could not be run was returned above with its own error; from here on it ran
    // and its status decides.
    if (output->status != 0) {
        std::string detail = output->err;
        // The complaint usually ends in a line break, which would otherwise land in the middle of
        // a longer message.
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) {
            detail.pop_back();
        }
        return fail(what + ": exit status " + std::to_string(output->status) +
                    (detail.empty() ? "" : ": " + detail));
    }
    return output;
}

// Drops the captured output of a successful run and passes a failure on unchanged, for the verbs
// that only report whether it worked.
Status as_status(const Result<CommandOutput>& r) {
    if (!r) {
        return tl::unexpected(r.error());
    }
    return {};
}

// A given executable is taken as it stands, without a check that it exists. Otherwise the link in
// /proc gives the full path of the running program, whatever name or directory it was started
// from.
Result<std::filesystem::path> executable_of(const ServiceDescription& desc) {
    if (!desc.executable.empty()) {
        return desc.executable;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail_errno("cannot find the running executable: " + ec.message(), ec.value());
    }
    return exe;
}

// Creates `path` with `content`; fails when it already exists (O_EXCL makes that check and the
// creation one step) and removes a partly written file.
Status create_file(const std::filesystem::path& path, std::string_view content) {
    // O_NOFOLLOW refuses a link at the last part of the path, and O_CLOEXEC keeps the descriptor
    // out of child programs. The mode lets everyone read the file and only the owner write it,
    // less what the umask takes away.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) {
        return fail_errno("cannot create " + path.string() + ": " + errno_text(errno), errno);
    }
    // write may take only part of the text: if it accepts 600 of 900 bytes, the next round writes
    // the remaining 300. Empty content skips the loop and leaves an empty file.
    while (!content.empty()) {
        const ssize_t n = ::write(fd.get(), content.data(), content.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // A return of 0 sets no errno, so EIO stands in for it. The value is saved before
            // unlink, which may overwrite errno.
            const int err = n < 0 ? errno : EIO;
            ::unlink(path.c_str());
            return fail_errno("cannot write " + path.string() + ": " + errno_text(err), err);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closed by hand because a delayed write error can surface here, and a destructor could not
    // report it. The descriptor is released on both ways out: after close, even a failed one on
    // Linux, its number may already belong to another thread's file.
    if (::close(fd.get()) != 0) {
        const int err = errno;
        static_cast<void>(fd.release());
        ::unlink(path.c_str());
        return fail_errno("cannot write " + path.string() + ": " + errno_text(err), err);
    }
    static_cast<void>(fd.release());
    return {};
}

// The command as text for a person to type. ensure_account runs the same options as a list of
// words, so a change to one belongs in the other too.
std::string useradd_command(const ServiceManager& manager, const std::string& user) {
    return manager.useradd + " --system --no-create-home --shell /usr/sbin/nologin " + user;
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// What useradd and systemd both take as an account name; anything else would be refused later
// by one of them, or read as more than a name.
bool valid_account_name(std::string_view name) {
    // The empty test comes first because front() needs a character. A leading "-" would be read as
    // an option, and a name of digits alone could pass for a numeric id: "web1" is accepted, "-r"
    // and "1001" are not.
    if (name.empty() || name.size() > 32 || name.front() == '-' ||
        name.find_first_not_of("0123456789") == std::string_view::npos) {
        return false;
    }
    return name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789_.-") == std::string_view::npos;
}

// The service account, created when it is missing. A refusal says which command creates it.
Result<Account> ensure_account(const ServiceManager& manager, const std::string& user) {
    // An existing account is used as it is, without running useradd, so this way through needs no
    // root rights.
    if (auto account = manager.lookup_account(user)) {
        return *account;
    }
    const std::string command = useradd_command(manager, user);
    // Each failure below goes through this lambda, so the caller gets the same error code and the
    // command to type, whichever step failed.
    auto refuse = [&](const std::string& why) {
        return fail(ErrorKind::refused,
                    "the service account " + user + " does not exist and cannot be created (" +
                        why + "): create it with `" + command + "` as root, then install again",
                    kNoServiceAccount);
    };
    auto created = run_command(
        {manager.useradd, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user});
    if (!created) {
        return refuse(created.error().message);
    }
    if (created->status != 0) {
        const std::string detail = trimmed(created->err);
        return refuse(manager.useradd + ": exit status " + std::to_string(created->status) +
                      (detail.empty() ? "" : ": " + detail));
    }
    // useradd does not report the ids it chose, so they are read back from the user database.
    if (auto account = manager.lookup_account(user)) {
        return *account;
    }
    return refuse(manager.useradd + " succeeded but the account is still unknown");
}

// Creates the writable paths and, when we are root, hands them and everything in them to the
// account: files that an earlier run as root left there would otherwise stay out of its reach.
// Links are changed themselves and never followed.
Status prepare_writable_paths(const std::vector<std::filesystem::path>& paths,
                              const Account& account) {
    namespace fs = std::filesystem;
    // Only root may give files to another account. For other callers the directories are still
    // created but stay with whoever ran the install.
    const bool root = ::geteuid() == 0;
    for (const auto& dir : paths) {
        std::error_code ec;
        // Missing parents are created as well, and an existing directory is no error. Only `dir`
        // and what lies below it is handed over, not the parents.
        fs::create_directories(dir, ec);
        if (ec) {
            return fail_errno("cannot create " + dir.string() + ": " + ec.message(), ec.value());
        }
        if (!root) {
            continue;
        }
        auto hand_over = [&](const fs::path& path) -> Status {
            if (::lchown(path.c_str(), account.uid, account.gid) != 0) {
                // Saved before the message is built, since making strings may change errno.
                const int err = errno;
                return fail_errno("cannot hand " + path.string() + " to " + account.name + ": " +
                                      errno_text(err),
                                  err);
            }
            return {};
        };
        if (auto done = hand_over(dir); !done) {
            return done;
        }
        // The iterator does not descend into linked directories by default, so the walk stays
        // below `dir`. An error in opening or advancing ends the loop through `ec`, and the test
        // after it tells a broken walk from a finished one.
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (auto done = hand_over(it->path()); !done) {
                return done;
            }
        }
        if (ec) {
            return fail_errno("cannot walk " + dir.string() + ": " + ec.message(), ec.value());
        }
    }
    return {};
}

// "failed" counts as stopped because the service no longer runs, however it ended. Other states,
// such as "deactivating", keep stop polling.
bool stopped_state(std::string_view state) {
    return state == "inactive" || state == "failed" || state == "unknown";
}

} // namespace

ServiceManager ServiceManager::from_environment() {
    ServiceManager manager;
    // An empty variable counts as unset, here and below. An empty directory taken literally would
    // make the unit path relative to the current directory.
    if (const char* dir = std::getenv(kUnitDirEnv); dir != nullptr && *dir != '\0') {
        manager.unit_dir = dir;
    }
    if (const char* program = std::getenv(kSystemctlEnv); program != nullptr && *program != '\0') {
        manager.systemctl = program;
    }
    if (const char* program = std::getenv(kUseraddEnv); program != nullptr && *program != '\0') {
        manager.useradd = program;
    }
    return manager;
}

std::optional<Account> find_account(const std::string& name) {
    // The reentrant lookups with a buffer of our own: install may run beside other threads.
    std::vector<char> buffer(16 * platform::kKiB);
    passwd pw{};
    passwd* found = nullptr;
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves `found` null, so both
    // tests are needed. Either case gives nullopt.
    if (::getpwnam_r(name.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    // The group starts as the gid in digits and gets its name only if the group database has one.
    // A gid of 998 without an entry stays "998", which Group= accepts too.
    Account account{name, pw.pw_uid, pw.pw_gid, std::to_string(pw.pw_gid)};
    group gr{};
    group* group_found = nullptr;
    std::vector<char> group_buffer(16 * platform::kKiB);
    if (::getgrgid_r(pw.pw_gid, &gr, group_buffer.data(), group_buffer.size(), &group_found) == 0 &&
        group_found != nullptr) {
        // gr_name points into group_buffer, so it is copied into the account before the buffer
        // goes away.
        account.group = gr.gr_name;
    }
    return account;
}

std::string unit_name(const ServiceDescription& desc) {
    return desc.name + ".service";
}

Status install(const ServiceDescription& desc, const ServiceManager& manager) {
    const auto exe = executable_of(desc);
    if (!exe) {
        return tl::unexpected(exe.error());
    }
    const std::string unit = unit_name(desc);
    const auto path = manager.unit_dir / unit;
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link also counts as installed.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return fail(ErrorKind::refused, "service " + desc.name + " is already installed");
    }
    // Every word of the unit is checked before the account or a directory is touched.
    if (!desc.user.empty() && !valid_account_name(desc.user)) {
        return fail(ErrorKind::refused, "not a usable account name: " + desc.user);
    }
    // A trial run whose text is thrown away. The group is not known until the account exists, so
    // the text that is written is rendered again below.
    if (auto checked = render_unit(desc, *exe); !checked) {
        return tl::unexpected(checked.error());
    }
    std::string group;
    if (!desc.user.empty()) {
        auto account = ensure_account(manager, desc.user);
        if (!account) {
            return tl::unexpected(account.error());
        }
        group = account->group;
        if (auto prepared = prepare_writable_paths(desc.writable_paths, *account); !prepared) {
            return prepared;
        }
    }
    const auto text = render_unit(desc, *exe, group);
    if (!text) {
        return tl::unexpected(text.error());
    }
    // Written last because its presence marks the service as installed. After an earlier failure
    // install can be repeated: it finds the account and directories already there and carries on.
    if (auto created = create_file(path, *text); !created) {
        return created;
    }
    // Like a half-made registration on a service manager, a unit that systemd did not take is
    // removed again so that the next install starts clean.
    if (auto reloaded = systemctl(manager, {"daemon-reload"}); !reloaded) {
        ::unlink(path.c_str());
        return tl::unexpected(reloaded.error());
    }
    if (auto enabled = systemctl(manager, {"enable", unit}); !enabled) {
        ::unlink(path.c_str());
        // With the file gone, this reload makes systemd forget the unit. Its result is ignored so
        // that the caller sees why enabling failed.
        static_cast<void>(systemctl(manager, {"daemon-reload"}));
        return tl::unexpected(enabled.error());
    }
    return {};
}

Status uninstall(const ServiceDescription& desc, const ServiceManager& manager) {
    const std::string unit = unit_name(desc);
    const auto path = manager.unit_dir / unit;
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        return fail(ErrorKind::refused, "service " + desc.name + " is not installed");
    }
    // Disabling needs the file still in place, as its [Install] section names the links to remove.
    // If it fails the file stays and uninstall can be tried again.
    if (auto disabled = systemctl(manager, {"disable", unit}); !disabled) {
        return tl::unexpected(disabled.error());
    }
    // remove gives false without an error when the file has vanished meanwhile, which is as good
    // as removed.
    if (!std::filesystem::remove(path, ec) && ec) {
        return fail_errno("cannot remove " + path.string() + ": " + ec.message(), ec.value());
    }
    return as_status(systemctl(manager, {"daemon-reload"}));
}

Status start(const ServiceDescription& desc, const ServiceManager& manager) {
    // With --no-block success means the start was queued, not that the service is up.
    return as_status(systemctl(manager, {"start", "--no-block", unit_name(desc)}));
}

Status stop(const ServiceDescription& desc, const ServiceManager& manager) {
    const std::string unit = unit_name(desc);
    if (auto stopped = systemctl(manager, {"stop", unit}); !stopped) {
        return tl::unexpected(stopped.error());
    }
    // The time starts after systemctl stop has returned, so what that call took is not counted.
    // The steady clock ignores changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + manager.stop_timeout;
    for (;;) {
        // is-active answers with a non-zero status for every state but "active", so only its
        // output counts; no output means systemctl could not tell.
        auto answer = run_command({manager.systemctl, "is-active", unit});
        if (!answer) {
            return tl::unexpected(answer.error());
        }
        // A view into `answer`, valid for this round only. Trimming turns "inactive\n" into
        // "inactive", which stopped_state compares exactly.
        std::string_view state = answer->out;
        while (!state.empty() && (state.back() == '\n' || state.back() == ' ')) {
            state.remove_suffix(1);
        }
        // Tested before the deadline, so a service found stopped in the last poll is a success
        // even when the time is up.
        if (stopped_state(state)) {
            return {};
        }
        if (state.empty()) {
            return fail("cannot read the state of " + unit);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(unit + " did not stop in time (state " + std::string(state) + ")");
        }
        std::this_thread::sleep_for(manager.poll_interval);
    }
}

} // namespace platform::service_control
