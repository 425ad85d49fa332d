/*
 * Drives a service under test through NATS and watches the outcome. It builds notification bodies
 * from recorded fixtures, writes the service's configuration and publishes with retries. Progress
 * is read from outside, by counting lines in the service's log and by going through the requests
 * the S3 server received.
 */
#include "support/nats_fixtures.h"

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/nats_server.h"

namespace testsupport {

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again: "ba" with "a" to "aa" gives "baa" and ends. `from` must not be empty.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string recorded(bool created, const std::string& key, const std::string& endpoint) {
    const std::string fixture =
        read_file(source_dir() /
                  (created ? "tests/fixtures/minio_put.json" : "tests/fixtures/minio_delete.json"));
    const std::string old_key = created ? "2024/05/cat face+1.jpg" : "2024/05/old clip.mp4";
    const std::string old_escaped =
        created ? "2024%2F05%2Fcat+face%2B1.jpg" : "2024%2F05%2Fold+clip.mp4";
    // The key stands in the fixture twice, plain after the bucket and escaped by itself. The
    // quotes in the patterns keep them from matching inside a longer string.
    std::string body = replaced(fixture, "\"photos/" + old_key + "\"", "\"photos/" + key + "\"");
    // Only slashes are escaped, "2024/05/a.jpg" becoming "2024%2F05%2Fa.jpg", so `key` must hold
    // no other character that needs it.
    body = replaced(body, "\"" + old_escaped + "\"", "\"" + replaced(key, "/", "%2F") + "\"");
    return replaced(body, "http://172.18.0.2:9000", endpoint);
}

ServiceInstance::Options nats_instance_options(const std::string& nats_url,
                                               const std::string& extra, int ack_wait_seconds) {
    // `extra` is put in unchanged at the end, so it must be whole configuration lines.
    return ServiceInstance::Options{
        .config = fmt::format("thumbbucket = thumbs\nqueue_backend = nats\nnats_url = {}\n"
                              "work_thread = {}\nlog_level = 6\nnats_ack_wait = {}\n"
                              "nats_retry_delay = 1\n{}",
                              nats_url, kNatsWorkThreads, ack_wait_seconds, extra),
        .env = {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                {"HOME", "/nonexistent"}}};
}

ServiceInstance::Options nats_instance_options(const NatsServer& nats, const std::string& extra,
                                               int ack_wait_seconds) {
    return nats_instance_options(nats.url(), extra, ack_wait_seconds);
}

bool consuming(const ServiceInstance& svc, std::size_t times) {
    return count_of(svc.log_text(), "takes notifications from stream") >= times;
}

// ASSERT_TRUE returns from this function only; after a timeout the calling test is marked failed
// but runs on.
void wait_consuming(const ServiceInstance& svc) {
    ASSERT_TRUE(eventually([&] { return consuming(svc); }, std::chrono::seconds(30)))
        << svc.log_text();
}

Publisher::Publisher(const std::string& url) {
    platform::nats::ConnectSettings settings;
    settings.servers = {url};
    auto client = platform::nats::Client::connect(settings, {});
    if (!client) {
        throw std::runtime_error(client.error().message);
    }
    client_ = std::move(*client);
}

Publisher::Publisher(const NatsServer& nats) : Publisher(nats.url()) {}

std::uint64_t Publisher::publish(std::string_view body) {
    // Rides out a server that is not ready yet: the pauses alone allow about 5 seconds. After the
    // last try the test is failed without stopping, and the caller gets 0.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto stored = client_->publish(kNatsSubject, body, std::chrono::seconds(5));
        if (stored) {
            return *stored;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "could not publish";
    return 0;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" is in "aaa" twice.
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

int index_in(const std::string& path, const std::string& prefix) {
    const auto at = path.find(prefix);
    // atoi stops at the first character that is not a digit: "/thumbs/p/12.jpg" with prefix "p/"
    // gives 12. With no digits there it gives 0.
    return at == std::string::npos ? -1 : std::atoi(path.c_str() + at + prefix.size());
}

std::set<int> done_indexes(const S3Server& s3, const std::string& prefix) {
    // A set, so an object written or deleted more than once counts once; failed requests are left
    // out, as 503 / 100 is 5.
    std::set<int> done;
    for (const auto& request : s3.requests()) {
        if ((request.method == "DELETE" || request.method == "PUT") &&
            request.path.starts_with("/thumbs/" + prefix) && request.status / 100 == 2) {
            done.insert(index_in(request.path, prefix));
        }
    }
    return done;
}

} // namespace testsupport
