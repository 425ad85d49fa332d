#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The real service binary in a temporary install directory of its own (executable beside
// conf/, views/ and static/), started on a free 127.0.0.1 port.
class ServiceInstance {
public:
    struct Options {
        // Lines added to conf/app.conf after HTTPAddr/HTTPPort and an empty admin_addr (a line
        // here may set it). No file at all when nullopt.
        std::optional<std::string> config = std::string();
        bool copy_views = true;
        bool copy_static = true;
        std::map<std::string, std::string> env = {};
        std::vector<std::string> args = {};
        bool wait_until_listening = true;
        // Lay out the directory only; the test calls start() itself.
        bool start = true;
    };

    ServiceInstance() : ServiceInstance(Options{}) {}
    explicit ServiceInstance(const Options& options);
    // Ends the process; a ThreadSanitizer report on its stderr fails the running test.
    ~ServiceInstance();

    // Starts the process (the constructor does unless options say otherwise).
    void start();
    // Sets an environment variable of the process for the starts that follow.
    void set_env(const std::string& name, const std::string& value) { options_.env[name] = value; }
    const std::filesystem::path& root() const { return dir_.path(); }
    unsigned short port() const { return port_; }
    std::string url(const std::string& path) const;
    ChildProcess& process() { return process_; }

    std::string stdout_text() const { return read_file(root() / "stdout.txt"); }
    std::string stderr_text() const { return read_file(root() / "stderr.txt"); }
    std::string log_text() const { return read_file(root() / "logs/glimmerbox.log"); }
    std::filesystem::path queue_dir() const { return root() / "tmp/queue"; }

    // SIGINT, then the exit status.
    std::optional<int> interrupt(std::chrono::milliseconds timeout = std::chrono::seconds(15));

private:
    Options options_;
    TempDir dir_{"gbsvc"};
    unsigned short port_ = 0;
    ChildProcess process_;
};

// The options of a proxy in front of the upstream at `upstream_url` (its root, "http://.../"):
// prefix "img", a 7-day cache, log level 6, the system's temporary files in `temp`, then the
// `extra` lines of configuration.
ServiceInstance::Options proxy_instance(const std::string& upstream_url,
                                        const std::filesystem::path& temp,
                                        const std::string& extra);

} // namespace testsupport
