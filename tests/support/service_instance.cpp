/*
 * Lays out a private install directory, runs the service binary in it and ends the process with
 * the object. The constructor fixes the port and writes it into the configuration, so each later
 * start() listens on the same one and sees the same files. Output goes to files in that directory,
 * which is how start() can quote stderr in its exception and the destructor can search it.
 */
#include "support/service_instance.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

ServiceInstance::ServiceInstance(const Options& options) : options_(options) {
    port_ = free_port();
    fs::path exe = root() / "glimmerbox";
    std::error_code ec;
    // A hard link saves copying the binary but cannot cross file systems, so a temporary directory
    // on another one gets a real copy.
    fs::create_hard_link(service_binary(), exe, ec);
    if (ec) {
        fs::copy_file(service_binary(), exe);
    }
    if (options_.config) {
        write_file(root() / "conf/app.conf",
                   "HTTPAddr = 127.0.0.1\nHTTPPort = " + std::to_string(port_) + "\n" +
                       // No admin listener on the shared default port unless a test asks.
                       "admin_addr =\n" + *options_.config + "\n");
    }
    if (options_.copy_views) {
        fs::copy(source_dir() / "views", root() / "views", fs::copy_options::recursive);
    }
    if (options_.copy_static) {
        fs::copy(source_dir() / "static", root() / "static", fs::copy_options::recursive);
    }
    if (options_.start) {
        start();
    }
}

ServiceInstance::~ServiceInstance() {
    // In a ThreadSanitizer build the service carries the detector too; its reports go to the
    // service's stderr and would otherwise vanish with the directory.
    process_.signal_and_wait(SIGKILL, std::chrono::seconds(10));
    // Read after the kill and the wait, so that the process has stopped writing, and before dir_
    // is destroyed with the file in it.
    const std::string errors = stderr_text();
    if (errors.find("WARNING: ThreadSanitizer") != std::string::npos) {
        ADD_FAILURE() << "ThreadSanitizer reported in the service:\n" << errors;
    }
}

void ServiceInstance::start() {
    ChildProcess::Options spawn;
    spawn.env = options_.env;
    spawn.cwd = root();
    spawn.stdout_file = root() / "stdout.txt";
    spawn.stderr_file = root() / "stderr.txt";
    // Values set in the shell or service manager that runs the tests would otherwise reach the
    // child and change its behaviour.
    spawn.unset_env = {"GLIMMERBOX_CONFIG", "GLIMMERBOX_RUNMODE", "NOTIFY_SOCKET"};
    std::vector<std::string> argv{(root() / "glimmerbox").string()};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    process_ = ChildProcess::spawn(argv, spawn);
    // When the constructor made this call, the destructor will not run after the throw, but the
    // members are still destroyed: the child is killed and the directory removed. The message
    // therefore carries the stderr text itself.
    if (options_.wait_until_listening && !wait_for_port(port_, std::chrono::seconds(20))) {
        throw std::runtime_error("service did not listen on " + std::to_string(port_) +
                                 "; stderr: " + stderr_text());
    }
}

std::string ServiceInstance::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::optional<int> ServiceInstance::interrupt(std::chrono::milliseconds timeout) {
    return process_.signal_and_wait(SIGINT, timeout);
}

ServiceInstance::Options proxy_instance(const std::string& upstream_url,
                                        const std::filesystem::path& temp,
                                        const std::string& extra) {
    // Members not named here keep their defaults, so views and static files are copied and the
    // service starts at once. `extra` begins on a line of its own and needs no leading newline.
    return ServiceInstance::Options{.config = "log_level = 6\nproxy_prefix = img\nproxy_domain = " +
                                              upstream_url + "\nproxy_cache_times = 7\n" + extra,
                                    .env = {{"TMPDIR", temp.string()}}};
}

} // namespace testsupport
