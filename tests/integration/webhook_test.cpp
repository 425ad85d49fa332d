// The webhook and the queue worker end to end: notifications posted over HTTP to the real
// binary, queue files on disk, the worker's progress lines on its standard output.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "support/metrics_text.h"
#include "support/process.h"
#include "support/read_only_directory.h"
#include "support/service_instance.h"

namespace {

using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::ServiceInstance;

// The output starts as long as the input, more than the three bytes per four characters that
// decoding yields, and is cut to the real length at the end. Bad input gives a marker text, so a
// failing comparison shows what went wrong.
std::string base64_decode(const std::string& text) {
    std::string out(text.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) {
        return "<invalid base64>";
    }
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t pad = 0;
    // For e30= the decoder returns 3; one padding sign is taken off and the two bytes {} remain.
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++pad;
    }
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

// The "Data" of an envelope, decoded.
std::string envelope_data(const std::string& body) {
    const std::string prefix = R"({"Code":200,"Msg":"success","Data":")";
    // The size check keeps the subtraction below from wrapping around: the 2 is for the closing
    // quote and brace, which are cut off along with the prefix to leave the Base64 text.
    if (body.rfind(prefix, 0) != 0 || body.size() < prefix.size() + 2) {
        return "<not an envelope: " + body + ">";
    }
    return base64_decode(body.substr(prefix.size(), body.size() - prefix.size() - 2));
}

// Compresses in a single call, so the whole result must fit the buffer. deflateBound gives the
// worst case once the stream is initialised, and the text is cut to total_out afterwards.
std::string gzip(const std::string& plain) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

const std::string kNotification =
    testsupport::read_file(testsupport::source_dir() / "tests/fixtures/minio_put.json");

// headers is taken by value because the JSON content type is added to it; a test that needs
// another type must call testsupport::http itself.
testsupport::HttpReply post(const ServiceInstance& svc, const std::string& path,
                            const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/json");
    return testsupport::http({"POST", svc.url(path), body, headers, 20000});
}

TEST(IntegrationWebhook, EnvelopeQueueFileAndWorker) {
    ServiceInstance svc(ServiceInstance::Options{.config = "thumbbucket = thumbs\nlog_level = 6"});

    // In a fresh queue this body becomes file 1 and the realistic one file 2; the worker's lines
    // checked below rely on that order.
    auto reply = post(svc, "/minio", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    // Fields absent from the body come back with their empty values, as the reply is encoded from
    // the decoded notification and not copied from the request.
    EXPECT_EQ(envelope_data(reply.body), R"({"EventName":"","Key":"","Records":null})");
    // The raw body is compared as well, to pin the envelope and the padding: the 40 bytes of JSON
    // encode to 56 characters, the last two of them padding signs.
    EXPECT_EQ(
        reply.body,
        R"({"Code":200,"Msg":"success","Data":"eyJFdmVudE5hbWUiOiIiLCJLZXkiOiIiLCJSZWNvcmRzIjpudWxsfQ=="})");

    // A realistic notification: re-encoded in the reply, stored, taken by the worker.
    auto real = post(svc, "/minio.json", kNotification);
    EXPECT_EQ(real.status, 200);
    EXPECT_THAT(envelope_data(real.body), HasSubstr(R"("bucket":{"Name":"photos","Arn":)"));

    const std::string queue = (svc.queue_dir()).string();
    EXPECT_TRUE(testsupport::eventually(
        [&] {
            // File 2 is taken in the pass that took file 1 (job 1 of the pass) or in the next
            // (job 0), depending on whether it was there when the worker listed the directory.
            auto out = svc.stdout_text();
            return out.find("request: 0 2 ") != std::string::npos ||
                   out.find("request: 1 2 ") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << svc.stdout_text();
    std::string out = svc.stdout_text();
    EXPECT_THAT(out, HasSubstr("find a queue file " + queue + "/1 1\n"));
    // The queue file holds the body as it was sent, {} and not the filled-in form seen in the
    // reply. Here 0 is the job's place in the pass and 1 the file's id.
    EXPECT_THAT(out, HasSubstr("request: 0 1 {}\n"));
    EXPECT_TRUE(testsupport::eventually(
        [&] { return !std::filesystem::exists(svc.queue_dir() / "2"); }, std::chrono::seconds(20)));

    EXPECT_EQ(svc.interrupt(), 0);
    std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("Receive content:{}"));
    EXPECT_THAT(log, HasSubstr("Write to queue file:" + queue + "/1\n"));
    EXPECT_THAT(log, HasSubstr("Thumb server inited ,last queue id is 0"));
    EXPECT_THAT(log, HasSubstr("No any queue file,waitting ..."));
    EXPECT_THAT(log, HasSubstr("webhook_token and allowed_origins are not set: /minio takes "
                               "notifications from loopback addresses only"));
}

TEST(IntegrationWebhook, BadBodies) {
    ServiceInstance svc(ServiceInstance::Options{.config = "thumbbucket = thumbs\nlog_level = 6"});

    auto empty = testsupport::http_get(svc.url("/minio"));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, "");
    EXPECT_FALSE(empty.header("content-type").has_value());

    // A decoding error is still answered with 200 and a success envelope; only Data tells of the
    // error.
    auto abc = post(svc, "/minio", "abc");
    EXPECT_EQ(abc.status, 200);
    EXPECT_THAT(envelope_data(abc.body), StartsWith("Parse request json error:"));

    // Only the first 2048000 bytes are taken: the cut JSON does not decode.
    std::string big = R"({"EventName":")" + std::string(3000000, 'a') + R"("})";
    auto cut = post(svc, "/minio", big);
    EXPECT_EQ(cut.status, 200);
    EXPECT_THAT(envelope_data(cut.body), StartsWith("Parse request json error:"));

    auto zipped = post(svc, "/minio/", gzip(kNotification), {"Content-Encoding: gzip"});
    EXPECT_THAT(envelope_data(zipped.body), HasSubstr(R"("EventName":"s3:ObjectCreated:Put")"));

    // Broken compression gives an empty 200 without an envelope, unlike broken JSON.
    auto not_gzip = post(svc, "/minio", "plainly not gzip", {"Content-Encoding: gzip"});
    EXPECT_EQ(not_gzip.status, 200);
    EXPECT_EQ(not_gzip.body, "");

    // A small gzip body that inflates past the plain body limit is refused.
    for (std::size_t inflated : {std::size_t{2048001}, std::size_t{20 * 1024 * 1024}}) {
        // Spaces compress to a fraction of their size, so the request itself stays small and the
        // 413 must come from the inflated length. 2048001 is one byte over the limit.
        auto bomb =
            post(svc, "/minio", gzip(std::string(inflated, ' ')), {"Content-Encoding: gzip"});
        EXPECT_EQ(bomb.status, 413) << inflated;
    }
    // Many empty records fit in a small body but would re-encode to hundreds of megabytes.
    std::string records = R"({"Records":[{})";
    // The text grows by 3 bytes a turn from 14 and stops at 2040002; with the closing ]} it is
    // 2040004, still under 2048000. The body is therefore neither cut nor refused for its own
    // size, and the 413 must come from what its nearly 680000 records would re-encode to.
    while (records.size() < 2040000) {
        records += ",{}";
    }
    records += "]}";
    EXPECT_EQ(post(svc, "/minio", records).status, 413);
    EXPECT_EQ(post(svc, "/minio", gzip(records), {"Content-Encoding: gzip"}).status, 413);
    // A body with line breaks cannot write lines of its own into the log.
    auto forged = post(svc, "/minio", "{\"Key\":\"k\"}\n2025/01/01 00:00:00.000 [E]  forged");
    EXPECT_EQ(forged.status, 200);

    // Paths are matched by case: /Minio falls to a different handler, which answers in HTML, and
    // this body is not queued.
    auto other = post(svc, "/Minio", kNotification);
    EXPECT_EQ(other.header("content-type"), "text/html; charset=utf-8");

    // The lone byte FF is not valid UTF-8 and comes back as U+FFFD, the bytes EF BF BD, while the
    // rest of the key is kept.
    auto invalid_utf8 = post(svc, "/minio", "{\"Key\":\"a\xff\"}");
    EXPECT_EQ(envelope_data(invalid_utf8.body),
              "{\"EventName\":\"\",\"Key\":\"a\xEF\xBF\xBD\",\"Records\":null}");

    // Ids are handed out one after another, so the absence of file 3 is enough to show that no
    // third body was stored.
    EXPECT_EQ(svc.interrupt(), 0);
    // Only the two decodable notifications were queued: {Key} and the gzip one.
    EXPECT_THAT(svc.log_text(),
                Not(HasSubstr("Write to queue file:" + svc.queue_dir().string() + "/3")));
    // The line break must show in the log as a backslash and an n; the next check rules out a real
    // break before the forged text.
    EXPECT_THAT(svc.log_text(), HasSubstr("\\n2025/01/01 00:00:00.000 [E]  forged"));
    EXPECT_THAT(svc.log_text(), Not(HasSubstr("\n2025/01/01 00:00:00.000 [E]  forged")));
}

TEST(IntegrationWebhook, IdCounterAndLexicalWalkOrderFromExistingFiles) {
    ServiceInstance svc(
        ServiceInstance::Options{.config = "thumbbucket = thumbs\nlog_level = 6", .start = false});
    // The files are laid down before the start, because the id counter is set from what the queue
    // holds then: the highest numeric name here is 12, so the next id is 13, and abc does not
    // count.
    for (const char* name : {"5", "12", "7", "abc"}) {
        testsupport::write_file(svc.queue_dir() / name, "not json");
    }
    testsupport::write_file(svc.queue_dir() / "sub/9",
                            "{\"EventName\":\"s3:ObjectRemoved:Delete\"}");
    testsupport::write_file(svc.queue_dir() / "sub/10", "{}");
    svc.start();

    auto reply = post(svc, "/minio", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return svc.stdout_text().find("request: 0 13 {}") != std::string::npos; },
        std::chrono::seconds(20)))
        << svc.stdout_text();
    EXPECT_EQ(svc.interrupt(), 0);

    std::string out = svc.stdout_text();
    // A line's offset in the output stands for its time: a smaller one was printed earlier. Names
    // compare as text and not as numbers, hence 12 before 5 and sub/10 before sub/9.
    auto at = [&](const std::string& s) { return out.find(s); };
    // Lexical, depth first: 12, 5, 7, abc, sub/10, sub/9.
    EXPECT_LT(at("/12 12\n"), at("/5 5\n"));
    EXPECT_LT(at("/7 7\n"), at("/abc abc\n"));
    EXPECT_LT(at("/abc abc\n"), at("/sub/10 10\n"));
    EXPECT_LT(at("/sub/10 10\n"), at("/sub/9 9\n"));
    std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("Thumb server inited ,last queue id is 12"));
    EXPECT_THAT(log, HasSubstr("Json decode db content error:"));
    EXPECT_THAT(log, HasSubstr("Write to queue file:" + svc.queue_dir().string() + "/13"));
    // Undecodable files are removed like the others.
    EXPECT_FALSE(std::filesystem::exists(svc.queue_dir() / "abc"));
    EXPECT_FALSE(std::filesystem::exists(svc.queue_dir() / "sub/9"));
}

TEST(IntegrationWebhook, BadQueueFilesAreLoggedRemovedAndNeverHoldTheWorker) {
    ServiceInstance svc(
        ServiceInstance::Options{.config = "thumbbucket = thumbs\nlog_level = 6", .start = false});
    const auto queue = svc.queue_dir();
    // Three kinds of bad file: an empty one does not decode, a link to nowhere cannot be opened,
    // and opening a FIFO for reading normally blocks until a writer comes, which would hold the
    // worker for good.
    testsupport::write_file(queue / "1", "");
    std::filesystem::create_symlink(queue / "nowhere", queue / "2"); // cannot be read
    ASSERT_EQ(::mkfifo((queue / "3").c_str(), 0600), 0);             // no writer, ever
    svc.start();

    // The highest id present is 3, so this body becomes file 4; its progress line proves that the
    // worker got past the bad ones.
    EXPECT_EQ(post(svc, "/minio", "{}").status, 200);
    EXPECT_TRUE(testsupport::eventually(
        [&] { return svc.stdout_text().find("request: 0 4 {}") != std::string::npos; },
        std::chrono::seconds(20)))
        << svc.stdout_text();
    EXPECT_EQ(svc.interrupt(), 0);

    const std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("Read queue file error[" + (queue / "2").string() + "]:"));
    EXPECT_THAT(log, HasSubstr("Json decode db content error:"));
    for (const char* name : {"1", "2", "3", "4"}) {
        // symlink_status looks at the link itself. A plain exists would follow the dangling link 2
        // and report it gone even if it had been left behind.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(queue / name)))
            << name;
    }
}

TEST(IntegrationWebhook, QueueDirectoryThatCannotBeCreated) {
    {
        // At start-up the service ends with the error.
        ServiceInstance svc(ServiceInstance::Options{
            .config = "thumbbucket = thumbs", .wait_until_listening = false, .start = false});
        // A plain file named tmp blocks the path on which the queue directory would be created.
        // The service does not get as far as listening, hence wait_until_listening = false.
        testsupport::write_file(svc.root() / "tmp", "a file where the directory should be");
        svc.start();
        auto status = svc.process().wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(svc.stderr_text() + svc.stdout_text(), HasSubstr("/tmp"));
    }
    {
        // Later, the request that meets it is told to come again, like any notification that
        // could not be stored, and is counted as such.
        const unsigned short admin_port = testsupport::free_port();
        ServiceInstance svc(ServiceInstance::Options{
            .config = "thumbbucket = thumbs\nlog_level = 6\nadmin_addr = 127.0.0.1:" +
                      std::to_string(admin_port)});
        ASSERT_TRUE(testsupport::wait_for_port(admin_port, std::chrono::seconds(10)));
        // The directory exists by now, made at start-up; a file takes its place so that the next
        // store fails.
        std::filesystem::remove_all(svc.queue_dir());
        testsupport::write_file(svc.queue_dir(), "a file where the directory should be");
        auto reply = post(svc, "/minio", kNotification);
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.header("retry-after"), "5");
        EXPECT_EQ(reply.body, "");
        auto metrics =
            testsupport::http_get("http://127.0.0.1:" + std::to_string(admin_port) + "/metrics");
        EXPECT_EQ(
            testsupport::metric_value(metrics.body, "glimmerbox_notifications_unstored_total"), 1);
        EXPECT_EQ(post(svc, "/", "{}").status, 200); // the service goes on
        EXPECT_EQ(svc.interrupt(), 0);
        const std::string log = svc.log_text();
        EXPECT_THAT(log, Not(HasSubstr("Write to queue file:")));
        EXPECT_THAT(log, HasSubstr("Write to queue file error "));
        // The failed store must be handled as a known case and not surface as an unexpected error
        // in the request.
        EXPECT_THAT(log, Not(HasSubstr("failure while answering a request")));
    }
}

// A notification is taken as sent whatever its Content-Type says: curl's --data-binary (the
// README's example) calls it a form. A 200 means it was stored.
TEST(IntegrationWebhook, NotificationIsTakenWhateverItsContentType) {
    ServiceInstance svc(ServiceInstance::Options{.config = "thumbbucket = thumbs\nlog_level = 6"});
    // Form types are the hard case: a server that parsed them as forms could use up the body
    // before the handler saw it.
    const char* const types[] = {
        "application/x-www-form-urlencoded",
        "multipart/form-data; boundary=x",
        "text/plain",
    };
    for (const char* type : types) {
        SCOPED_TRACE(type);
        // Not the local post, which would add a JSON content type beside the one under test.
        auto reply = testsupport::http({"POST",
                                        svc.url("/minio"),
                                        kNotification,
                                        {std::string("Content-Type: ") + type},
                                        20000});
        EXPECT_EQ(reply.status, 200);
        EXPECT_THAT(envelope_data(reply.body), HasSubstr(R"("EventName":"s3:ObjectCreated:Put")"));
    }
    EXPECT_EQ(svc.interrupt(), 0);
    const std::string log = svc.log_text();
    for (const char* id : {"/1\n", "/2\n", "/3\n"}) {
        EXPECT_THAT(log, HasSubstr("Write to queue file:" + svc.queue_dir().string() + id));
    }
}

// A 200 means "stored": a notification whose queue file cannot be written is refused with 503,
// counted, and neither forwarded nor queued, and the same body goes through once it can be.
TEST(IntegrationWebhook, UnwritableQueueDirectoryAnswers503UntilItTakesFilesAgain) {
    const unsigned short admin_port = testsupport::free_port();
    // Plays the receiver of callbacks and keeps the requests it gets. It is declared before the
    // service so that it is still there while the service shuts down.
    testsupport::HttpPeer callbacks([](const testsupport::PeerRequest&) {
        return testsupport::PeerReply{200, {}, "ok"};
    });
    ServiceInstance svc(ServiceInstance::Options{
        .config = "thumbbucket = thumbs\nlog_level = 6\nallowed_origins = http://127.0.0.1:1\n"
                  "callback_url = " +
                  callbacks.url("/events") +
                  "\nadmin_addr = 127.0.0.1:" + std::to_string(admin_port)});
    ASSERT_TRUE(testsupport::wait_for_port(admin_port, std::chrono::seconds(10)));
    // Write permission is taken away only after start-up, since the service makes the directory
    // when it starts.
    testsupport::ReadOnlyDirectory read_only(svc.queue_dir());
    // Where root can still write to the directory, the refusal cannot be provoked and the test is
    // skipped.
    if (!read_only.done()) {
        GTEST_SKIP() << "this file system cannot make the queue directory read-only for root";
    }
    auto refused = post(svc, "/minio", kNotification);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("retry-after"), "5");
    EXPECT_EQ(refused.body, "");
    auto metrics =
        testsupport::http_get("http://127.0.0.1:" + std::to_string(admin_port) + "/metrics");
    EXPECT_EQ(testsupport::metric_value(metrics.body, "glimmerbox_notifications_unstored_total"),
              1);
    EXPECT_EQ(testsupport::metric_value(metrics.body, "glimmerbox_notifications_queued_total"), 0);

    read_only.undo();
    auto stored = post(svc, "/minio", kNotification);
    EXPECT_EQ(stored.status, 200);
    EXPECT_THAT(envelope_data(stored.body), HasSubstr("s3:ObjectCreated:Put"));
    // The callback may arrive after the 200, so it is polled for. The count is checked again once
    // the service has ended, when a late second callback would show.
    ASSERT_TRUE(testsupport::eventually([&] { return callbacks.requests().size() == 1; },
                                        std::chrono::seconds(10)));
    EXPECT_EQ(svc.interrupt(), 0);
    EXPECT_EQ(callbacks.requests().size(), 1U) << "the refused notification was not forwarded";
    EXPECT_THAT(svc.log_text(), HasSubstr("Write to queue file error "));
}

TEST(IntegrationWebhook, WithoutThumbbucketNothingIsQueued) {
    ServiceInstance svc(ServiceInstance::Options{.config = "log_level = 6"});
    auto reply = post(svc, "/minio", kNotification);
    EXPECT_THAT(envelope_data(reply.body), HasSubstr("s3:ObjectCreated:Put"));
    EXPECT_EQ(svc.interrupt(), 0);
    // Not merely empty: without thumbbucket the queue directory is not even created, while the
    // reply stays the same.
    EXPECT_FALSE(std::filesystem::exists(svc.queue_dir()));
    EXPECT_THAT(svc.log_text(), Not(HasSubstr("Thumb server inited")));
}

TEST(IntegrationWebhook, BearerTokenIsRequiredWhenConfigured) {
    ServiceInstance svc(ServiceInstance::Options{
        .config = "thumbbucket = thumbs\nlog_level = 6\nwebhook_token = ${GB_TEST_TOKEN}",
        .env = {{"GB_TEST_TOKEN", "s3cr3t-token"}}});
    // Each refused case differs from the good header in one respect: no header at all, a wrong
    // token of the same length, a last letter in the other case, and the right token under the
    // Basic scheme.
    struct Case {
        std::vector<std::string> headers;
        long status;
    } const cases[] = {
        {{}, 401},
        {{"Authorization: Bearer wrong-token!"}, 401},
        {{"Authorization: Bearer s3cr3t-tokeN"}, 401},
        {{"Authorization: Basic s3cr3t-token"}, 401},
        {{"Authorization: Bearer s3cr3t-token"}, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? "none" : c.headers.front());
        auto reply = post(svc, "/minio", "{\"Key\":\"visible-only-when-accepted\"}", c.headers);
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(reply.body, "");
        }
    }
    EXPECT_EQ(svc.interrupt(), 0);
    std::string log = svc.log_text();
    EXPECT_THAT(log, HasSubstr("Webhook refused: missing or wrong bearer token from 127.0.0.1"));
    // Refused bodies are neither logged nor stored: exactly one was accepted.
    auto first = log.find("visible-only-when-accepted");
    ASSERT_NE(first, std::string::npos);
    // The second search starts one character past the first hit, so finding nothing means that no
    // second body was logged.
    EXPECT_EQ(log.find("Receive content:", log.find("Receive content:") + 1), std::string::npos);
    // The configured token must not reach the log, not even through a refused header that carried
    // it, as the Basic case does.
    EXPECT_THAT(log, Not(HasSubstr("s3cr3t-token")));
}

} // namespace
