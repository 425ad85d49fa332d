/*
 * Runs an S3 server under node as a child process and talks to it over plain HTTP. The constructor
 * picks a port, spawns the server and returns once it accepts; put() and get() then go through
 * endpoint(), while requests() parses the log file named to the child in its environment. These
 * files share the temporary directory, which is declared before the process and so outlives it on
 * destruction.
 */
#include "support/s3rver.h"

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/s3/escape.h"

namespace testsupport {

S3Server::S3Server(const std::vector<std::string>& extra_buckets) {
    const auto log = dir_.path() / "s3rver.log";
    // A port may be taken between free_port() and the bind: try a few.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        // The server's continuation tokens are DES-encrypted, which OpenSSL 3 keeps in its
        // legacy provider: without it every listing of more than one page fails with a 500.
        std::vector<std::string> argv{"node", "--openssl-legacy-provider",
                                      (source_dir() / "tests/tools/s3rver.js").string(),
                                      std::to_string(port_), (dir_.path() / "data").string()};
        argv.insert(argv.end(), extra_buckets.begin(), extra_buckets.end());
        ChildProcess::Options options;
        options.env = {{"S3RVER_REQUEST_LOG", (dir_.path() / "requests.log").string()}};
        options.stdout_file = log;
        options.stderr_file = log;
        process_ = ChildProcess::spawn(argv, options);
        // An open port alone proves little: another program may hold it while this child failed to
        // bind and exited. Three attempts with up to 20 seconds of polling each bound the wait at
        // about a minute.
        if (wait_for_port(port_, std::chrono::seconds(20)) && process_.running()) {
            return;
        }
    }
    throw std::runtime_error("s3rver did not start: " + read_file(log));
}

std::string S3Server::endpoint() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

bool S3Server::put(const std::string& bucket, const std::string& key, const std::string& body,
                   const std::string& content_type) const {
    HttpRequest request;
    request.method = "PUT";
    request.url = endpoint() + platform::s3::object_path(bucket, key);
    request.body = body;
    // libcurl leaves out its own Expect header when given one with nothing after the colon, so a
    // larger body goes out without waiting for a 100 Continue.
    request.headers = {"Content-Type: " + content_type, "Expect:"};
    HttpReply reply = http(request);
    return reply.status == 200;
}

std::optional<S3Server::Object> S3Server::get(const std::string& bucket,
                                              const std::string& key) const {
    HttpReply reply = http_get(endpoint() + platform::s3::object_path(bucket, key));
    // Any status but 200 reads as absent, not only a 404.
    if (reply.status != 200) {
        return std::nullopt;
    }
    return Object{reply.body, reply.header("content-type").value_or("")};
}

} // namespace testsupport

namespace testsupport {

std::vector<S3Server::Request> S3Server::requests() const {
    std::vector<Request> out;
    std::istringstream lines(read_file(dir_.path() / "requests.log"));
    std::string line;
    while (std::getline(lines, line)) {
        Request r;
        std::istringstream fields(line);
        std::string status;
        // The fields GET, /photos/a.jpg, - and 200, parted by tabs, make one entry with status
        // 200; a line with fewer than four fields is skipped.
        if (std::getline(fields, r.method, '\t') && std::getline(fields, r.path, '\t') &&
            std::getline(fields, r.security_token, '\t') && std::getline(fields, status)) {
            r.status = std::atoi(status.c_str());
            out.push_back(std::move(r));
        }
    }
    return out;
}

} // namespace testsupport
