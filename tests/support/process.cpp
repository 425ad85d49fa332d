/*
 * Runs programs for the tests and talks to them: child processes, temporary directories, loopback
 * ports, files and HTTP through libcurl. A server is typically given a port from free_port(),
 * started with spawn() and awaited with wait_for_port(). ChildProcess rests on two fields: pid_ is
 * -1 when it holds no child, and status_ is set once the child has been reaped. After that no
 * signal may be sent, because the system can give the pid to another process.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

#include "platform/core/text.h"

extern char** environ;

namespace testsupport {

namespace {

int decode_status(int raw) {
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    if (WIFSIGNALED(raw)) {
        // The shell's convention: a child killed by SIGKILL (9) reports 137.
        return 128 + WTERMSIG(raw);
    }
    return -1;
}

} // namespace

ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const Options& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) {
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    // Removal comes before the additions, so a name in both unset_env and env ends up with the
    // value from env.
    for (const auto& name : options.unset_env) {
        env.erase(name);
    }
    for (const auto& [k, v] : options.env) {
        env[k] = v;
    }
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) {
        env_text.push_back(k + "=" + v);
    }
    // These pointers lead into env_text, so they are taken only once it is complete: adding a
    // string could move the others.
    std::vector<char*> envp;
    for (auto& s : env_text) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) {
        argp.push_back(s.data());
    }
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.stdout_file.empty()) {
        // Appending lets stdout and stderr name the same file: each opens it separately, yet every
        // write lands at the end.
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (!options.stderr_file.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, options.stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    if (!options.cwd.empty()) {
        // Actions run in the order added, so relative output paths are opened before the child
        // changes directory.
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    }
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // posix_spawnp returns the error number, so the message uses rc and not errno.
        throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
    }
    ChildProcess child;
    child.pid_ = pid;
    return child;
}

// The source is left with pid_ -1, so its destructor does not kill the child that has moved.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        this->~ChildProcess();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    // A child already reaped is left alone. SIGKILL cannot be caught or ignored, so the wait after
    // it needs no timeout, and it leaves no zombie.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
    }
    pid_ = -1;
}

bool ChildProcess::running() {
    if (pid_ <= 0 || status_) {
        return false;
    }
    int raw = 0;
    // With WNOHANG the call returns 0 while the child lives. An exit status can be collected only
    // once, so it is kept in status_.
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
        status_ = decode_status(raw);
        return false;
    }
    return true;
}

// Polls every 10 ms, as running() also reaps the child. An empty result means that the time ran
// out, or that there was no child to wait for.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

std::optional<int> ChildProcess::signal_and_wait(int sig, std::chrono::milliseconds timeout) {
    // running() first reaps a child that has already ended; its own exit status is then returned
    // and no signal is sent.
    if (running()) {
        ::kill(pid_, sig);
    }
    return wait(timeout);
}

TempDir::TempDir(const std::string& prefix) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the X characters in place, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors go into `ec` because an exception must not leave a destructor.
    std::error_code ec;
    // Rotated logs are read-only; make everything writable so removal cannot fail.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

unsigned short free_port() {
    // The port stays bound (not listening) here, so neither the kernel's own choice of a port
    // for another socket (a bind to port 0, an outgoing connection) nor another test process's
    // free_port() can hand it out meanwhile, also while tests run side by side. The peers bind it
    // with SO_REUSEADDR (Asio, node, Go, Python all do), which a socket that does not listen
    // allows. Only the latest reservations are kept: by then their peers listen on them.
    constexpr std::size_t kKept = 256;
    static std::mutex mutex;
    static std::deque<int> reserved;
    // Close-on-exec keeps spawned children from inheriting the reservation and holding the port
    // after it is closed here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below writes the chosen port back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error(std::string("free_port: ") + std::strerror(errno));
    }
    std::lock_guard lock(mutex);
    reserved.push_back(fd);
    // The 257th reservation closes the first.
    if (reserved.size() > kKept) {
        ::close(reserved.front());
        reserved.pop_front();
    }
    return ntohs(addr.sin_port);
}

bool wait_for_port(unsigned short port, std::chrono::milliseconds timeout) {
    return eventually(
        [port] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(port);
            // A port merely reserved by free_port() refuses connections, so success means that
            // something listens there. Each try uses a new socket, since one whose connect failed
            // should not be reused.
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            return ok;
        },
        timeout);
}

// A file that cannot be opened reads as an empty string, without an exception.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::filesystem::path source_dir() {
    return GLIMMERBOX_SOURCE_DIR;
}
std::filesystem::path service_binary() {
    return GLIMMERBOX_BINARY;
}

// Names are stored in lower case, so the argument must be too. When a header is repeated, the
// first one is returned.
std::optional<std::string> HttpReply::header(const std::string& lower_name) const {
    for (const auto& [k, v] : headers) {
        if (k == lower_name) {
            return v;
        }
    }
    return std::nullopt;
}

namespace {

// libcurl may deliver a body in several pieces. Returning any other number than the bytes given
// would abort the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

size_t collect_header(char* data, size_t size, size_t n, void* user) {
    auto* reply = static_cast<HttpReply*>(user);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        reply->headers.clear(); // a new response (after 100-continue or a redirect)
        return size * n;
    }
    // The blank line that ends the headers has no colon and is skipped. Splitting at the first
    // colon keeps later ones in the value.
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = platform::ascii_lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.erase(0, 1);
        }
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
            value.pop_back();
        }
        reply->headers.emplace_back(name, value);
    }
    return size * n;
}

} // namespace

HttpReply http(const HttpRequest& request) {
    HttpReply reply;
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& h : request.headers) {
        headers = curl_slist_append(headers, h.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // CUSTOMREQUEST changes only the method's name; without NOBODY libcurl would wait for a body
    // that a HEAD reply does not have.
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    }
    if (!request.body.empty()) {
        // libcurl keeps the pointer without copying, so `request` must outlive the transfer. The
        // explicit size lets a body contain NUL bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    // Timeouts must not rely on signals, which would be unsafe in a test with several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The asterisk bypasses any proxy named in the environment, so requests go straight to the
    // server.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        reply.error = curl_easy_strerror(rc);
    }
    // The status stays 0 when no response arrived, so `error` tells what went wrong.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    // The list is freed only after the transfer, because libcurl uses it without copying.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

} // namespace testsupport
