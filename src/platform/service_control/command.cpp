#include "platform/service_control/command.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/core/unique_fd.h"

extern char** environ;

namespace platform::service_control {

namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return fail("cannot create a pipe: " + errno_text(errno), errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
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

// Reads both pipes until the child has closed them, keeping at most kOutputLimit of each.
void drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
    std::array<char, 4096> buf{};
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        const std::array<std::pair<UniqueFd*, std::string*>, 2> sinks{std::pair{&out_fd, &out},
                                                                      std::pair{&err_fd, &err}};
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
            if (n > 0) {
                std::string& sink = *sinks[i].second;
                const auto room = kOutputLimit - std::min(kOutputLimit, sink.size());
                sink.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
            } else if (n == 0 || errno != EINTR) {
                sinks[i].first->reset();
            }
        }
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 128;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + WTERMSIG(status);
}

} // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return fail("no program to run");
    }
    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return tl::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
        return tl::unexpected(err_pipe.error());
    }

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
    if (rc != 0) {
        return fail("cannot run " + argv[0] + ": " + errno_text(rc), rc);
    }
    // Our copies of the write ends must go, or the reads below never see the end.
    out_pipe->write.reset();
    err_pipe->write.reset();

    CommandOutput result;
    drain(out_pipe->read, err_pipe->read, result.out, result.err);
    result.status = wait_for(pid);
    return result;
}

} // namespace platform::service_control
