#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A child process started by a test, killed (SIGKILL) and reaped when the handle goes.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env; // added to (or replacing) the inherited ones
        std::vector<std::string> unset_env;
        std::filesystem::path cwd;         // empty: the test's own
        std::filesystem::path stdout_file; // empty: inherit
        std::filesystem::path stderr_file; // empty: inherit
    };

    ChildProcess() = default;
    static ChildProcess spawn(const std::vector<std::string>& argv, const Options& options);
    static ChildProcess spawn(const std::vector<std::string>& argv) { return spawn(argv, {}); }
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    bool running();
    // The exit status, or 128 + signal number; nothing when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Sends `sig`, then waits as above.
    std::optional<int> signal_and_wait(int sig, std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A directory under $TMPDIR, removed with everything in it when the handle goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "gbtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A free port on 127.0.0.1, held back from other sockets and test processes until the peer
// that a test starts on it binds it with SO_REUSEADDR.
unsigned short free_port();
// Polls until something accepts on 127.0.0.1:port.
bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout);
// Polls until pred() holds.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds timeout);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// Where the source tree and the built service binary are.
std::filesystem::path source_dir();
std::filesystem::path service_binary();

struct HttpReply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased
    std::string error; // curl's error text when the request failed
    std::optional<std::string> header(const std::string& lower_name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::string body;
    std::vector<std::string> headers; // "Name: value"
    long timeout_ms = 10000;
};

HttpReply http(const HttpRequest& request);
inline HttpReply http_get(const std::string& url) {
    return http({"GET", url, {}, {}, 10000});
}

} // namespace testsupport

#include <thread>

template <class Pred> bool testsupport::eventually(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}
