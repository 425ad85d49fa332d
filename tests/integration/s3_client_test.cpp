/*
 * Exercises service::newOriginClient, presigned GET URLs and the put and delete calls against a
 * real S3 test server, and against a canned HTTP peer where exact failures are needed. A test
 * builds an event record that names an endpoint, pairs it with a made-up environment, asks for a
 * client and checks both the client's answer and what the server holds. The S3 server is shared by
 * the whole suite, so stored objects outlive a test and keys must not clash. Log expectations go
 * through a process-wide capture that the fixture arms and empties around each test.
 */
#include "service/thumbs/origin_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/logger.h"
#include "service/settings.h"
#include "structs/event_key.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/settings_keys.h"
#include "support/test_clock.h"

namespace {

using namespace std::chrono_literals;
using testsupport::S3Server;

// Lines of the process logger, kept while a test has armed the capture. Only a forwarding output
// is handed to the logger: if another suite clears the logger's outputs, the next arm() adds a new
// one, and the kept lines never dangle.
class LogCapture {
public:
    static LogCapture& instance() {
        static auto* capture = new LogCapture(); // never destroyed: the logger may outlive us
        return *capture;
    }
    void arm(bool on) {
        // The registration is decided and marked under one lock, so two calls to arm(true) cannot
        // both add a Forwarder. Dropping the lines each time gives a test only what was logged
        // since its own SetUp.
        bool add = false;
        {
            std::lock_guard lock(mutex_);
            add = on && !registered_;
            registered_ = registered_ || add;
            armed_ = on;
            lines_.clear();
        }
        // Outside our lock: the logger calls write() with its own lock held.
        if (add) {
            platform::log::logger().add_output(std::make_unique<Forwarder>());
        }
    }
    std::vector<std::string> lines() {
        // The flush may call write(), which takes mutex_, so it has to finish before the lock is
        // taken here. The result is a copy that the caller can walk while logging goes on.
        platform::log::logger().flush();
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    class Forwarder : public platform::log::Output {
    public:
        // Runs when the logger drops its outputs. Without clearing the flag, the next arm(true)
        // would not register a new Forwarder and the capture would stay empty.
        ~Forwarder() override {
            auto& c = instance();
            std::lock_guard lock(c.mutex_);
            c.registered_ = false;
        }
        std::string_view name() const override { return "s3-test-capture"; }
        platform::Status write(const platform::log::Line& line) override {
            auto& c = instance();
            std::lock_guard lock(c.mutex_);
            if (c.armed_) {
                c.lines_.push_back(line.text);
            }
            return {};
        }
    };

    std::mutex mutex_;
    bool armed_ = false;
    bool registered_ = false;
    std::vector<std::string> lines_;
};

using FixedClock = testsupport::TestClock;

// raw_key is the key as an event record carries it, query-escaped; it has to go through
// structs::unescaped_key before it can serve as an object key.
structs::Records record_for(const std::string& endpoint, const std::string& raw_key = "a.jpg") {
    structs::Records record;
    record.ResponseElements.XMinioOriginEndpoint = endpoint;
    record.S3.Bucket.Name = "photos";
    record.S3.Object.Key = raw_key;
    return record;
}

// The S3 tooling's variables, without touching the process environment.
service::OriginSources sources_with(std::map<std::string, std::string, std::less<>> vars) {
    service::OriginSources sources;
    // The lambda owns the map, so it does not depend on the caller's arguments. An absent name
    // gives nullopt, which stays distinct from a variable set to an empty string.
    sources.env = [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(name);
        return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    sources.options.backoff_base = 1ms;
    return sources;
}

service::OriginSources good_sources() {
    // HOME points nowhere so that the .aws files of whoever runs the tests cannot supply a profile
    // or credentials.
    return sources_with({{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                         {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                         {"AWS_REGION", "eu-west-1"},
                         {"HOME", "/nonexistent"}});
}

std::string path_of(const std::string& url) {
    auto start = url.find('/', url.find("://") + 3);
    return url.substr(start, url.find('?') - start);
}

class IntegrationS3 : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = std::make_unique<S3Server>(); }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        LogCapture::instance().arm(true);
        // The level belongs to the process-wide logger, so TearDown must put it back for the
        // suites that follow.
        saved_level_ = platform::log::logger().level();
        platform::log::logger().set_level(3);
    }
    void TearDown() override {
        platform::log::logger().set_level(saved_level_);
        LogCapture::instance().arm(false);
    }

    // Sees everything captured since SetUp, so a check that something was not logged has to come
    // before the step that logs it.
    static bool logged(const std::string& text) {
        for (const auto& line : LogCapture::instance().lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    static std::unique_ptr<S3Server> server_;
    int saved_level_ = 0;
    // The clients' allowed_origins; empty: any origin.
    std::vector<std::string> allowed_origins_;
};

std::unique_ptr<S3Server> IntegrationS3::server_;

TEST_F(IntegrationS3, PresignedGetDownloadsAndTamperingIsRefused) {
    ASSERT_TRUE(server_->put("photos", "2024/05/beach day.jpg", "JPEGDATA"));
    // This object exists so that the last refusal in the test comes from the signature and not
    // from a missing key.
    ASSERT_TRUE(server_->put("photos", "2024/05/other.jpg", "OTHER"));
    auto client =
        service::newOriginClient(allowed_origins_, record_for(server_->endpoint()), good_sources());
    ASSERT_TRUE(client);
    auto url = service::presignGetUrl(*client, "photos", "2024/05/beach day.jpg");
    ASSERT_TRUE(url);
    // rfind with position 0 matches at the start or not at all, which makes this a prefix test:
    // the bucket is in the path, slashes stay, the blank is %20.
    EXPECT_EQ(url->rfind(server_->endpoint() + "/photos/2024/05/beach%20day.jpg?", 0), 0u);
    // AWS_REGION was set, yet the scope keeps its empty region.
    EXPECT_NE(url->find("%2F%2Fs3%2Faws4_request"), std::string::npos);

    auto reply = testsupport::http_get(*url);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, "JPEGDATA");

    std::string bad_signature = *url;
    // The URL ends in the signature, so this alters one of its hex digits. A '0' becomes '1' and
    // anything else becomes '0', so the digit is sure to change.
    bad_signature.back() = bad_signature.back() == '0' ? '1' : '0';
    reply = testsupport::http_get(bad_signature);
    EXPECT_EQ(reply.status, 403);
    EXPECT_NE(reply.body.find("SignatureDoesNotMatch"), std::string::npos);

    // The signature holds for that one object only.
    std::string other = *url;
    // 15 is the length of the escaped name: "beach" 5, "%20" 3, "day.jpg" 7.
    other.replace(other.find("beach%20day.jpg"), 15, "other.jpg");
    EXPECT_EQ(testsupport::http_get(other).status, 403);
}

TEST_F(IntegrationS3, PresignedUrlLastsNineHundredSeconds) {
    ASSERT_TRUE(server_->put("photos", "old.jpg", "OLD"));
    struct Case {
        std::chrono::seconds age;
        long status;
    };
    // The clock is set back by the age, so the URL is already that old when it reaches the server.
    // 880s leaves a slow run 20 seconds before the limit of 900; 901s is one past it.
    for (const Case c : {Case{880s, 200}, Case{901s, 403}}) {
        SCOPED_TRACE(c.age.count());
        FixedClock signed_at(std::chrono::system_clock::now() - c.age);
        auto sources = good_sources();
        // Only the address is handed over, so signed_at is declared before the client and outlives
        // it.
        sources.clock = &signed_at;
        auto client =
            service::newOriginClient(allowed_origins_, record_for(server_->endpoint()), sources);
        ASSERT_TRUE(client);
        auto url = service::presignGetUrl(*client, "photos", "old.jpg");
        ASSERT_TRUE(url);
        EXPECT_NE(url->find("X-Amz-Expires=900&"), std::string::npos);
        auto reply = testsupport::http_get(*url);
        EXPECT_EQ(reply.status, c.status) << reply.body;
    }
}

TEST_F(IntegrationS3, PutAndDeleteWithEmptyRegionHeaderSigning) {
    auto client =
        service::newOriginClient(allowed_origins_, record_for(server_->endpoint()), good_sources());
    ASSERT_TRUE(client);
    // 100 KiB of binary data. As 7 is odd, i * 7 cut to one byte runs through all 256 values, NUL
    // included; at i = 37 the product 259 becomes 3. A body cut at a NUL or altered as text would
    // differ from the stored one.
    std::string picture(100 * 1024, '\0');
    for (std::size_t i = 0; i < picture.size(); ++i) {
        picture[i] = static_cast<char>(i * 7);
    }
    auto put = client->put_object("photos", "thumbs/t.jpg", picture, "image/jpeg");
    ASSERT_TRUE(put) << put.error().message;
    auto stored = server_->get("photos", "thumbs/t.jpg");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, picture);
    EXPECT_EQ(stored->content_type, "image/jpeg");

    // An empty content type must be replaced by a default, not stored empty.
    put = client->put_object("photos", "thumbs/untyped", "x", "");
    ASSERT_TRUE(put) << put.error().message;
    ASSERT_TRUE(server_->get("photos", "thumbs/untyped"));
    EXPECT_EQ(server_->get("photos", "thumbs/untyped")->content_type, "application/octet-stream");

    auto removed = client->delete_object("photos", "thumbs/t.jpg");
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(server_->get("photos", "thumbs/t.jpg"));
}

TEST_F(IntegrationS3, WrongSecretGivesTheServersErrorCode) {
    auto client =
        service::newOriginClient(allowed_origins_, record_for(server_->endpoint()),
                                 sources_with({{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                                               {"AWS_SECRET_ACCESS_KEY", "WRONG-SECRET-VALUE"},
                                               {"HOME", "/nonexistent"}}));
    ASSERT_TRUE(client);
    auto put = client->put_object("photos", "denied.jpg", "x", "image/jpeg");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message.find("PutObject: StatusCode: 403, api error "
                                       "SignatureDoesNotMatch: The request signature"),
              std::string::npos)
        << put.error().message;
    EXPECT_EQ(put.error().code, 403);
    EXPECT_TRUE(put.error().is(platform::ErrorKind::status));
    // Error messages tend to end up in logs, so the secret must not appear in one.
    EXPECT_EQ(put.error().message.find("WRONG-SECRET"), std::string::npos);
    EXPECT_FALSE(server_->get("photos", "denied.jpg"));

    // The key was never stored, yet the answer is the signature error, so the refusal does not
    // depend on the object being there.
    auto removed = client->delete_object("photos", "denied.jpg");
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message.find("SignatureDoesNotMatch"), std::string::npos);
}

TEST_F(IntegrationS3, KeyWithBlanksPlusAndSlashRoundTrips) {
    // The record's key is query-escaped: "+" is a blank, %2B a plus, %2F a slash.
    const auto record = record_for(server_->endpoint(), "my+album%2F2024%2Fa%2Bb+c.jpg");
    // The client takes the plain key and does its own escaping for the URL path, so the record's
    // escaping has to be undone first.
    const std::string key = structs::unescaped_key(record.S3.Object.Key);
    ASSERT_EQ(key, "my album/2024/a+b c.jpg");
    auto client = service::newOriginClient(allowed_origins_, record, good_sources());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->put_object("photos", key, "ROUNDTRIP", "image/jpeg"));
    auto url = service::presignGetUrl(*client, record.S3.Bucket.Name, key);
    ASSERT_TRUE(url);
    EXPECT_EQ(path_of(*url), "/photos/my%20album/2024/a%2Bb%20c.jpg");
    EXPECT_EQ(testsupport::http_get(*url).body, "ROUNDTRIP");
    ASSERT_TRUE(client->delete_object("photos", key));
    // The URL was signed before the delete and has not expired, so 404 shows that the object is
    // gone; a signing problem would give 403.
    EXPECT_EQ(testsupport::http_get(*url).status, 404);

    // Dot segments are part of a key and must reach the server unresolved, or the signed path
    // and the sent path differ.
    auto put = client->put_object("photos", "dots/../x.jpg", "DOTS", "image/jpeg");
    ASSERT_TRUE(put) << put.error().message;
    auto removed = client->delete_object("photos", "dots/../x.jpg");
    ASSERT_TRUE(removed) << removed.error().message;
}

TEST_F(IntegrationS3, TwoRecordsReachTheirOwnServers) {
    // Bucket, key and credentials are the same for both clients and only the endpoint differs, so
    // a client shared between records would leave one server without its body.
    S3Server second;
    auto first_client =
        service::newOriginClient(allowed_origins_, record_for(server_->endpoint()), good_sources());
    auto second_client =
        service::newOriginClient(allowed_origins_, record_for(second.endpoint()), good_sources());
    ASSERT_TRUE(first_client && second_client);
    ASSERT_TRUE(first_client->put_object("photos", "which.txt", "first", "text/plain"));
    ASSERT_TRUE(second_client->put_object("photos", "which.txt", "second", "text/plain"));
    EXPECT_EQ(server_->get("photos", "which.txt")->body, "first");
    EXPECT_EQ(second.get("photos", "which.txt")->body, "second");
}

TEST_F(IntegrationS3, AllowedOriginsRefusesAForeignEndpoint) {
    S3Server foreign;
    // The entry has an upper-case scheme, blanks around it and a trailing slash, and must still
    // match the server's plain endpoint.
    allowed_origins_ =
        testsupport::settings_with(
            {{"allowed_origins", " HTTP://127.0.0.1:" + std::to_string(server_->port()) +
                                     "/ , https://minio.example.com"}})
            .allowed_origins;
    EXPECT_TRUE(service::newOriginClient(allowed_origins_, record_for(server_->endpoint()),
                                         good_sources()));
    EXPECT_FALSE(logged("refused"));

    // The port is part of the origin, so a second server on the same host is foreign.
    EXPECT_FALSE(
        service::newOriginClient(allowed_origins_, record_for(foreign.endpoint()), good_sources()));
    EXPECT_TRUE(
        logged("Origin endpoint refused:" + foreign.endpoint() + " is not in allowed_origins"));
    // Default ports are written out before comparing.
    allowed_origins_ =
        testsupport::settings_with({{"allowed_origins", "http://127.0.0.1:80,https://h.example"}})
            .allowed_origins;
    EXPECT_TRUE(
        service::newOriginClient(allowed_origins_, record_for("http://127.0.0.1"), good_sources()));
    EXPECT_TRUE(service::newOriginClient(allowed_origins_, record_for("https://H.example:443"),
                                         good_sources()));
    // A missing port follows the scheme: this endpoint means port 80, while the listed https entry
    // stands for 443, so the same host is refused.
    EXPECT_FALSE(
        service::newOriginClient(allowed_origins_, record_for("http://h.example"), good_sources()));
}

TEST_F(IntegrationS3, UnusableEndpointsGetNoClient) {
    // In order: empty, no scheme, a scheme other than http or https, and no host.
    for (const char* endpoint : {"", "127.0.0.1:9000", "ftp://127.0.0.1:21", "http://"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_FALSE(
            service::newOriginClient(allowed_origins_, record_for(endpoint), good_sources()));
    }
    EXPECT_TRUE(logged("Origin endpoint refused:\"ftp://127.0.0.1:21\""));
    EXPECT_FALSE(service::newOriginClient(allowed_origins_, record_for("http://a\nfake line"),
                                          good_sources()));
    for (const auto& line : LogCapture::instance().lines()) {
        // The first newline must be the last character. An endpoint with a newline inside, written
        // out raw, would start a second line that looks like a log entry of its own.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    }
}

TEST_F(IntegrationS3, LoadAndSigningFailuresAreLogged) {
    testsupport::TempDir home("gbs3home");
    // HOME leads to this file, whose second line is not a key and value pair. A file that cannot
    // be parsed prevents the client; a HOME without such files, as further down, does not.
    testsupport::write_file(home.path() / ".aws" / "credentials", "[default]\nbroken line\n");
    EXPECT_FALSE(service::newOriginClient(allowed_origins_, record_for(server_->endpoint()),
                                          sources_with({{"HOME", home.path().string()}})));
    EXPECT_TRUE(logged("Load config err:failed to parse shared file "));

    // A profile asked for by name must exist, although missing files alone are no error.
    EXPECT_FALSE(service::newOriginClient(
        allowed_origins_, record_for(server_->endpoint()),
        sources_with({{"HOME", "/nonexistent"}, {"AWS_PROFILE", "missing"}})));
    EXPECT_TRUE(logged("Load config err:failed to get shared config profile, missing"));

    // No credentials: opening works, signing fails.
    auto client = service::newOriginClient(allowed_origins_, record_for(server_->endpoint()),
                                           sources_with({{"HOME", "/nonexistent"}}));
    ASSERT_TRUE(client);
    EXPECT_FALSE(service::presignGetUrl(*client, "photos", "a.jpg"));
    EXPECT_TRUE(logged("Got an error retrieving pre-signed object:GetObject: no S3 credentials"));
    auto put = client->put_object("photos", "a.jpg", "x", "");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message.find("no S3 credentials"), std::string::npos);

    // A key that unescapes to nothing.
    auto good =
        service::newOriginClient(allowed_origins_, record_for(server_->endpoint()), good_sources());
    ASSERT_TRUE(good);
    // %zz is not a valid escape and gives an empty key. This client has credentials, so the key is
    // what fails here.
    EXPECT_FALSE(service::presignGetUrl(*good, "photos", structs::unescaped_key("%zz")));
    EXPECT_TRUE(logged("Got an error retrieving pre-signed object:GetObject: invalid input: the "
                       "Key must not be empty"));
}

TEST_F(IntegrationS3, HttpsSchemeIsReachedOverHttps) {
    // The s3rver port speaks plain HTTP, so a TLS handshake there must fail.
    const std::string endpoint = "https://127.0.0.1:" + std::to_string(server_->port());
    auto client = service::newOriginClient(allowed_origins_, record_for(endpoint), good_sources());
    ASSERT_TRUE(client);
    auto url = service::presignGetUrl(*client, "photos", "a.jpg");
    ASSERT_TRUE(url);
    // Signing is done locally, so a URL comes out although nothing at this port speaks TLS.
    EXPECT_EQ(url->rfind(endpoint + "/photos/a.jpg?", 0), 0u);
    auto put = client->put_object("photos", "tls.jpg", "x", "");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message.find("SSL"), std::string::npos) << put.error().message;
    // The put must not fall back to plain HTTP, which this server does speak.
    EXPECT_FALSE(server_->get("photos", "tls.jpg"));
}

// A one-thread HTTP peer that answers each request with the next canned status (the last one
// repeats) and counts the requests.
class CannedServer {
public:
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. The thread starts last, when fd_ is listening; a client that connects before the first
    // accept waits in the backlog.
    explicit CannedServer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // The shutdown makes a blocked accept fail, which ends serve(); otherwise join would wait for
    // ever.
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int requests() const { return count_.load(); }

private:
    void serve() {
        for (;;) {
            int conn = ::accept(fd_, nullptr, nullptr);
            if (conn < 0) {
                return;
            }
            std::string request;
            char buf[4096];
            // Reads up to the blank line that ends the headers, which may come in several pieces.
            // A body is not waited for.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(conn, buf, sizeof buf, 0);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<size_t>(n));
            }
            // Counted before the reply goes out, so a test that has its answer also sees the full
            // count. The old value is the zero-based index into statuses_.
            int index = count_++;
            // The index is held at the last entry: {503, 500, 204} answers 503, 500, 204, 204 and
            // so on. The list must not be empty, or size() - 1 would wrap.
            int status = statuses_[std::min<size_t>(index, statuses_.size() - 1)];
            // Failures carry an S3-style XML body, so the client has an error code to report, such
            // as Canned503.
            const std::string body = status >= 300
                                         ? "<Error><Code>Canned" + std::to_string(status) +
                                               "</Code><Message>canned reply</Message></Error>"
                                         : "";
            // One connection carries one request, so a retry comes as a new accept and is counted.
            const std::string reply =
                "HTTP/1.1 " + std::to_string(status) +
                " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n" + body;
            ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(conn);
        }
    }

    std::vector<int> statuses_;
    int fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<int> count_{0};
    std::thread thread_;
};

TEST_F(IntegrationS3, TransientFailuresAreRetriedThreeTimesAtMost) {
    struct Case {
        std::vector<int> statuses;
        bool ok;
        int requests;
    };
    // The request numbers include the first attempt. 503, 500 and 429 are tried again, up to three
    // attempts in total; 403 and 404 are final at once.
    const Case cases[] = {
        {{503, 500, 204}, true, 3}, {{429, 204}, true, 2}, {{503}, false, 3},
        {{403}, false, 1},          {{404}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statuses.front());
        CannedServer peer(c.statuses);
        auto client =
            service::newOriginClient(allowed_origins_, record_for(peer.endpoint()), good_sources());
        ASSERT_TRUE(client);
        auto removed = client->delete_object("photos", "a.jpg");
        EXPECT_EQ(removed.has_value(), c.ok) << (removed ? "" : removed.error().message);
        EXPECT_EQ(peer.requests(), c.requests);
        if (!removed) {
            // Each failing case lists a single status, so back() is what the last reply carried.
            EXPECT_NE(removed.error().message.find(
                          "DeleteObject: StatusCode: " + std::to_string(c.statuses.back()) +
                          ", api error Canned"),
                      std::string::npos)
                << removed.error().message;
        }
    }

    // Nobody listening: connection errors are retried too, then reported.
    const unsigned short closed = testsupport::free_port();
    auto client = service::newOriginClient(
        allowed_origins_, record_for("http://127.0.0.1:" + std::to_string(closed)), good_sources());
    ASSERT_TRUE(client);
    auto put = client->put_object("photos", "a.jpg", "x", "");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message.find("(after 3 attempts)"), std::string::npos)
        << put.error().message;
}

} // namespace
