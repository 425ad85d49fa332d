#include "platform/process/process.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/core/unique_fd.h"
#include "platform/process/executable_search.h"

extern char** environ;

namespace platform::process {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a SIGKILLed child may take to be reaped before a background thread takes over.
constexpr milliseconds kReapBound{5000};
// Poll slice when the kernel gives no process descriptor to wait on.
constexpr milliseconds kPollSlice{20};
// Longest single poll, so that a far deadline never overflows poll's int timeout.
constexpr milliseconds kLongestPoll{60000};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close-on-exec; our read end does not block, so a drain never hangs on it.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail_errno("cannot create a pipe: " + errno_text(errno), errno);
    }
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    ::fcntl(pipe.read.get(), F_SETFL, ::fcntl(pipe.read.get(), F_GETFL) | O_NONBLOCK);
    return pipe;
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
};

// Our threads block SIGINT/SIGTERM and may ignore SIGPIPE; a child starts from a clean slate.
void reset_signals(SpawnAttributes& attr) {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    // glibc's sigfillset leaves out the real-time signals it keeps for itself (32 and 33), and
    // posix_spawn then sets them to "ignore" in the child, which exec keeps. They go back to the
    // default as well; sigaddset refuses them, so their bits are set by hand.
    constexpr int kWordBits = 8 * sizeof(all.__val[0]);
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) {
        all.__val[(sig - 1) / kWordBits] |= 1UL << ((sig - 1) % kWordBits);
    }
    ::posix_spawnattr_setsigmask(attr.get(), &none);
    ::posix_spawnattr_setsigdefault(attr.get(), &all);
    ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// One output stream of the child being read into a bounded text.
struct Capture {
    UniqueFd fd;
    std::string* sink = nullptr;
    std::size_t limit = 0;
    bool overflowed = false;

    bool open() const { return fd.get() >= 0; }

    // One read of what is there; closes the stream at its end.
    void read_some() {
        std::array<char, 16384> buf{};
        ssize_t n = -1;
        do {
            n = ::read(fd.get(), buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            fd.reset();
            return;
        }
        const std::size_t room = limit - std::min(limit, sink->size());
        const auto got = static_cast<std::size_t>(n);
        sink->append(buf.data(), std::min(room, got));
        overflowed = overflowed || got > room;
    }
};

// Reads whichever of the captures has something, waiting at most `wait`.
void poll_captures(std::array<Capture*, 2> captures, int extra_fd, milliseconds wait) {
    std::array<pollfd, 3> fds{};
    std::array<Capture*, 3> owners{};
    nfds_t count = 0;
    for (Capture* c : captures) {
        if (c != nullptr && c->open()) {
            owners[count] = c;
            fds[count++] = pollfd{c->fd.get(), POLLIN, 0};
        }
    }
    if (extra_fd >= 0) {
        fds[count++] = pollfd{extra_fd, POLLIN, 0};
    }
    const auto timeout = static_cast<int>(std::clamp(wait, milliseconds(0), kLongestPoll).count());
    if (::poll(fds.data(), count, timeout) <= 0) {
        return; // timed out, or EINTR: the caller loops and looks at the clock
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (owners[i] != nullptr && fds[i].revents != 0) {
            owners[i]->read_some();
        }
    }
}

// A descriptor that polls readable once `pid` has ended; -1 where the kernel has none. Called
// directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

// The started child: reaped without blocking, signalled only while it has not been reaped (so
// the pid can never belong to another process by then).
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

    int pidfd() const { return pidfd_.get(); }
    bool reaped() const { return reaped_; }
    int status() const { return status_; }

    bool try_reap() {
        if (reaped_) {
            return true;
        }
        pid_t r = -1;
        do {
            r = ::waitpid(pid_, &status_, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == pid_) {
            reaped_ = true;
        } else if (r < 0) {
            // ECHILD: someone else reaped it; nothing is left to wait for.
            reaped_ = true;
            status_ = -1;
        }
        return reaped_;
    }

    void signal(int sig) const {
        if (!reaped_) {
            ::kill(pid_, sig);
        }
    }

    // A killed child stuck in the kernel: reap it whenever it goes, without holding the caller.
    void abandon() {
        if (reaped_) {
            return;
        }
        try {
            std::thread([pid = pid_] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the zombie stays until we exit.
        }
        reaped_ = true;
        status_ = -1;
    }

private:
    pid_t pid_;
    UniqueFd pidfd_; // -1 when the kernel offers none: we poll in slices instead
    bool reaped_ = false;
    int status_ = -1;
};

// Reads the child's output until it is reaped, applying the time limit and the output bound.
void supervise(Child& child, Capture& out, Capture* err, const Options& options, Outcome& outcome) {
    enum class Stage { running, terminating, killed };
    Stage stage = Stage::running;
    auto next_step = Clock::now() + options.time_limit;
    const auto kill_now = [&] {
        child.signal(SIGKILL);
        stage = Stage::killed;
        next_step = Clock::now() + kReapBound;
    };

    while (!child.try_reap()) {
        auto wait = std::chrono::ceil<milliseconds>(next_step - Clock::now());
        if (child.pidfd() < 0) {
            wait = std::min(wait, kPollSlice);
        }
        poll_captures({&out, err}, child.pidfd(), wait);
        if (out.overflowed && !outcome.output_truncated) {
            outcome.output_truncated = true;
            out.fd.reset();
            if (stage != Stage::killed) {
                kill_now();
            }
        }
        if (child.try_reap() || Clock::now() < next_step) {
            continue;
        }
        switch (stage) {
        case Stage::running:
            outcome.timed_out = true;
            child.signal(SIGTERM);
            stage = Stage::terminating;
            next_step = Clock::now() + options.kill_grace;
            break;
        case Stage::terminating:
            kill_now();
            break;
        case Stage::killed:
            child.abandon();
            break;
        }
    }

    // What the child wrote before it went is still in the pipes; its own children may keep them
    // open longer, and we do not wait for those beyond the grace.
    const auto drain_end = Clock::now() + options.kill_grace;
    while ((out.open() || (err != nullptr && err->open())) && Clock::now() < drain_end) {
        poll_captures({&out, err}, -1, std::chrono::ceil<milliseconds>(drain_end - Clock::now()));
        if (out.overflowed && !outcome.output_truncated) {
            outcome.output_truncated = true;
            out.fd.reset();
        }
    }
}

bool passed_to_children(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kNames = {
        "PATH",        "LANG",     "TZ",       "http_proxy", "HTTP_PROXY", "https_proxy",
        "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy",  "ALL_PROXY"};
    return name.starts_with("LC_") || std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

} // namespace

std::vector<std::string> child_environment(const char* const* env) {
    std::vector<std::string> kept;
    for (; env != nullptr && *env != nullptr; ++env) {
        const std::string_view entry(*env);
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos && passed_to_children(entry.substr(0, equals))) {
            kept.emplace_back(entry);
        }
    }
    return kept;
}

Result<Outcome> run(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        return fail("no program to run");
    }
    auto path = find_executable(argv[0]);
    if (!path) {
        return tl::unexpected(path.error());
    }
    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return tl::unexpected(out_pipe.error());
    }
    std::optional<Pipe> err_pipe;
    if (options.error_output == ErrorOutput::capture) {
        auto made = make_pipe();
        if (!made) {
            return tl::unexpected(made.error());
        }
        err_pipe = std::move(*made);
    }

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard error first: "our standard output" means descriptor 1 before it becomes the pipe.
    switch (options.error_output) {
    case ErrorOutput::capture:
        ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);
        break;
    case ErrorOutput::to_our_stdout:
        ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
        break;
    case ErrorOutput::discard:
        ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        break;
    }
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
    // Descriptors opened elsewhere without close-on-exec (Boost's sockets) must not leak.
    if (const int err =
            ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
        err != 0) {
        return fail_errno("cannot prepare to run " + *path + ": " + errno_text(err), err);
    }

    SpawnAttributes attr;
    reset_signals(attr);

    // With an address-space limit the program is run by prlimit, named by the path found here.
    std::vector<std::string> wrapped;
    if (options.address_space_limit > 0) {
        auto wrapper = find_executable("prlimit");
        if (!wrapper) {
            return tl::unexpected(wrapper.error());
        }
        wrapped = {"prlimit", "--as=" + std::to_string(options.address_space_limit), "--", *path};
        wrapped.insert(wrapped.end(), argv.begin() + 1, argv.end());
        path = std::move(wrapper);
    }
    const std::vector<std::string>& command = wrapped.empty() ? argv : wrapped;
    std::vector<char*> args;
    args.reserve(command.size() + 1);
    for (const auto& a : command) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    std::vector<std::string> kept;
    std::vector<char*> env_pointers;
    char** env = environ;
    if (options.environment == Environment::minimal) {
        kept = child_environment(environ);
        env_pointers.reserve(kept.size() + 1);
        for (auto& entry : kept) {
            env_pointers.push_back(entry.data());
        }
        env_pointers.push_back(nullptr);
        env = env_pointers.data();
    }

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path->c_str(), actions.get(), attr.get(), args.data(), env);
    if (rc != 0) {
        return fail_errno("cannot run " + *path + ": " + errno_text(rc), rc);
    }
    // Our copies of the write ends must go, or the reads never see the end.
    out_pipe->write.reset();

    Outcome outcome;
    Capture out{std::move(out_pipe->read), &outcome.out, options.output_limit};
    std::optional<Capture> err;
    if (err_pipe) {
        err_pipe->write.reset();
        err.emplace(Capture{std::move(err_pipe->read), &outcome.err, options.error_limit});
    }
    Child child(pid);
    supervise(child, out, err ? &*err : nullptr, options, outcome);

    const int status = child.status();
    if (status >= 0 && WIFEXITED(status)) {
        outcome.exit_code = WEXITSTATUS(status);
    } else if (status >= 0 && WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    return outcome;
}

} // namespace platform::process
