// Event forwarding end to end: notifications posted to the real binary, pictures measured from a
// real S3 server through presigned URLs, and a real callback receiver on 127.0.0.1.

#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/text.h"
#include "platform/json_writer/base64.h"
#include "platform/json_writer/writer.h"
#include "platform/thumbhash/thumbhash.h"
#include "structs/decode.h"
#include "structs/encode.h"
#include "support/http_peer.h"
#include "support/picture_bombs.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::S3Server;
using testsupport::ServiceInstance;

// One record of a notification. The key is written into the JSON just as given, so the caller
// escapes it first: "2024%2Fturned+photo.JPG" stands for the stored object "2024/turned
// photo.JPG". An empty width or height means that the record carries no such metadata key at all.
struct RecordSpec {
    std::string escaped_key;
    std::string width;
    std::string height;
};

// A MinIO notification of `records` in the bucket "photos", sizes in the user metadata when set.
std::string notification(const std::string& event, const std::vector<RecordSpec>& records,
                         const std::string& endpoint) {
    platform::json::Writer w;
    w.begin_object();
    w.key("EventName").string("s3:" + event);
    // The top-level key names the first record only, so `records` must hold at least one: front()
    // of an empty vector is undefined.
    w.key("Key").string("photos/" + records.front().escaped_key);
    w.key("Records").begin_array();
    for (const auto& r : records) {
        w.begin_object();
        w.key("eventVersion").string("2.0");
        w.key("eventName").string("s3:" + event);
        w.key("s3").begin_object();
        w.key("bucket").begin_object().key("name").string("photos").end_object();
        w.key("object").begin_object().key("key").string(r.escaped_key);
        w.key("userMetadata").begin_object();
        // An empty size leaves its key out instead of writing an empty value, which is how a test
        // makes a record that lacks one or both sizes.
        if (!r.width.empty()) {
            w.key("X-Amz-Meta-Width").string(r.width);
        }
        if (!r.height.empty()) {
            w.key("X-Amz-Meta-Height").string(r.height);
        }
        // The content type is the same for all records, clip.mp4 included. The tests still expect
        // no download of that object, so this value alone must not make the service treat a record
        // as a picture.
        w.key("content-type").string("image/jpeg");
        // These close userMetadata, object and s3, in that order; the record itself stays open for
        // responseElements, which is its sibling.
        w.end_object().end_object().end_object();
        w.key("responseElements").begin_object();
        w.key("x-minio-origin-endpoint").string(endpoint);
        w.end_object().end_object();
    }
    w.end_array().end_object();
    return std::move(w).take();
}

// Returns the encoded bytes of a generated picture. The suffix alone picks the format, so a test
// can store a GIF under a .png key and see that the content decides, not the name. The image
// library has to be started before the first picture is made, hence the call here.
std::string picture(int width, int height, const char* suffix) {
    testsupport::start_images();
    return testsupport::save(testsupport::photo_like(width, height), suffix);
}

// Takes the Base64 text out of the service's JSON reply and decodes it. The reply must start with
// exactly this prefix and be at least two characters longer, for the closing quote and brace;
// otherwise the length given to substr would wrap around. A reply that does not fit comes back as
// a marked text, so that the caller's comparison fails and prints it.
std::string envelope_data(const std::string& body) {
    const std::string prefix = R"({"Code":200,"Msg":"success","Data":")";
    if (!body.starts_with(prefix) || body.size() < prefix.size() + 2) {
        return "<not an envelope: " + body + ">";
    }
    const std::string text = body.substr(prefix.size(), body.size() - prefix.size() - 2);
    // Base64 decodes to three bytes for each four characters, so a buffer as long as the text is
    // more than large enough.
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // EVP_DecodeBlock returns -1 for malformed input, which becomes an empty result here. For
    // "e30=" it returns 3: the two bytes of "{}" and one zero byte for the padding, which the loop
    // below removes. That trimming is right only for data that does not itself end in zero bytes,
    // such as JSON text.
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    while (!out.empty() && out.back() == '\0') {
        out.pop_back(); // the padding, which EVP_DecodeBlock counts as zero bytes
    }
    return out;
}

// The credentials come from the environment alone: HOME names a directory that does not exist, so
// no credentials file of the user running the tests can take their place.
std::map<std::string, std::string> s3_env() {
    return {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
            {"HOME", "/nonexistent"}};
}

// Stands between the service and the S3 server as the records' origin endpoint and counts the
// downloads of each object. It hands each request on with its Host header unchanged, so the S3
// server checks the presigned signature made for this endpoint.
class CountingRelay {
public:
    // The handler keeps references to `s3` and to this object, so the S3 server must outlive the
    // relay and the relay must stay at one address.
    explicit CountingRelay(const S3Server& s3)
        : peer_([this, &s3](const PeerRequest& r) {
              // Counts are kept by decoded path without the query, so the signature parameters do
              // not split them: "/photos/th%2Fwide.jpg?X-Amz-Date=..." counts for
              // "/photos/th/wide.jpg". A path that cannot be decoded is counted under the empty
              // text.
              const std::string path =
                  platform::percent_decode(r.target.substr(0, r.target.find('?')), false)
                      .value_or("");
              {
                  // The inner block releases the lock before the request is passed on, so a slow
                  // answer of the S3 server holds up neither other requests nor downloads().
                  std::lock_guard lock(mutex_);
                  ++downloads_[path];
              }
              // The target goes on with its query, which holds the signature. The Host header has
              // to name the relay, because the presigned URL was signed for that host and the S3
              // server would otherwise compute a different signature.
              auto answer = testsupport::http(
                  {r.method, s3.endpoint() + r.target, "", {"Host: " + host_}, 10000});
              PeerReply reply;
              // Status 0 means that no HTTP answer came; the service then sees an ordinary gateway
              // error, 502.
              reply.status = static_cast<int>(answer.status == 0 ? 502 : answer.status);
              reply.body = answer.body;
              return reply;
          }) {
        // The port is known only once the peer exists, so the host is set after it. No request may
        // arrive before this; the address is given out by endpoint(), which can be called only
        // after construction.
        host_ = "127.0.0.1:" + std::to_string(peer_.port());
    }

    std::string endpoint() const { return peer_.url(""); }
    // Takes the unescaped key. A key that was never requested gives 0, as operator[] inserts it,
    // which is also why this cannot be const. Counts are never reset and the relay serves the
    // whole suite, so a test that expects an exact number needs keys that no other test downloads.
    int downloads(const std::string& key) {
        std::lock_guard lock(mutex_);
        return downloads_["/photos/" + key];
    }

private:
    std::string host_;
    std::mutex mutex_;
    std::map<std::string, int> downloads_;
    // Declared last so that it is built after, and destroyed before, the mutex, map and host that
    // its handler uses.
    HttpPeer peer_;
};

// The callback receiver: /created answers 201, /late answers after 4 s, /307 and /302 redirect
// to /final, which answers with the method it was sent; anything else answers "thanks".
PeerReply receive(const PeerRequest& r) {
    PeerReply reply;
    if (r.target == "/created") {
        reply.status = 201;
        reply.body = "made";
    } else if (r.target == "/late") {
        // Longer than the service waits for a callback: the test of the outcomes expects this
        // address to end in the timeout line and the body never to be logged.
        std::this_thread::sleep_for(4s);
        reply.body = "too late";
    } else if (r.target == "/307" || r.target == "/302") {
        // The path is the status: "/307" without its slash gives 307.
        reply.status = std::stoi(r.target.substr(1));
        reply.headers = {{"Location", "/final"}};
    } else if (r.target == "/final") {
        // Method and body length show what the redirect did to the request: a 307 must arrive as
        // POST with the full body, a 302 as "final GET 0".
        reply.body = "final " + r.method + " " + std::to_string(r.body.size());
    } else {
        reply.body = "thanks";
    }
    return reply;
}

// Returns when the webhook has answered. The callback is sent independently of that answer, so a
// test must wait for the receiver or for a log line before it looks at the outcome.
testsupport::HttpReply post(const ServiceInstance& svc, const std::string& body) {
    return testsupport::http(
        {"POST", svc.url("/minio"), body, {"Content-Type: application/json"}, 60000});
}

// Polls the log, since the service writes these lines after its reply to the webhook. It gives
// false when the text has not appeared within ten seconds.
bool log_has(const ServiceInstance& svc, const std::string& part) {
    return testsupport::eventually([&] { return svc.log_text().find(part) != std::string::npos; },
                                   10s);
}

// The S3 server and the relay are started once for the suite, and stored objects and download
// counts carry over between tests. The callback receiver is a plain member and so is new for each
// test, which makes requests().front() the first callback of that test.
class IntegrationForward : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s3_ = std::make_unique<S3Server>();
        relay_ = std::make_unique<CountingRelay>(*s3_);
    }
    static void TearDownTestSuite() {
        // The relay goes first because its handler refers to the S3 server.
        relay_.reset();
        s3_.reset();
    }

    // The text ends without a newline, so a test that adds a setting must start it with "\n". An
    // empty URL leaves callback_url present but blank, which turns forwarding off.
    static std::string config(const std::string& callback_url) {
        return "log_level = 6\ncallback_url = " + callback_url;
    }

    // Lives in the fixture, while each service is a local of the test body; the service is
    // therefore destroyed first and never outlives its receiver.
    HttpPeer receiver_{receive};
    static std::unique_ptr<S3Server> s3_;
    static std::unique_ptr<CountingRelay> relay_;
};
std::unique_ptr<S3Server> IntegrationForward::s3_;
std::unique_ptr<CountingRelay> IntegrationForward::relay_;

TEST_F(IntegrationForward, CreationsGetTheSizesOfTheirStoredPicturesBeforeTheyAreForwarded) {
    ASSERT_TRUE(s3_->put("photos", "a.jpg", picture(64, 48, ".jpg")));
    // Stored 4000 x 3000, to be shown turned by a quarter: measured as stored.
    ASSERT_TRUE(s3_->put("photos", "2024/turned photo.JPG",
                         testsupport::with_app1(picture(4000, 3000, ".jpg"),
                                                testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6))));
    ASSERT_TRUE(s3_->put("photos", "gif.png", picture(33, 22, ".gif")));
    ASSERT_TRUE(s3_->put("photos", "webp.jpg", picture(40, 40, ".webp")));
    ASSERT_TRUE(s3_->put("photos", "both.jpg", picture(64, 48, ".jpg")));
    ASSERT_TRUE(s3_->put("photos", "clip.mp4", "not looked at"));
    // The order matters: the results are compared with `want` by position. The second record gives
    // a width of 640 but no height, and the measurement must replace both, giving 4000 and 3000.
    // "both.jpg" has both sizes, so it must keep 10 and 20 although the stored picture is 64 x 48.
    const std::vector<RecordSpec> records = {
        {"a.jpg", "", ""},        {"2024%2Fturned+photo.JPG", "640", ""},
        {"gif.png", "", ""},      {"webp.jpg", "", ""},
        {"both.jpg", "10", "20"}, {"clip.mp4", "", ""},
    };
    const std::string body = notification("ObjectCreated:Put", records, relay_->endpoint());

    ServiceInstance svc(
        ServiceInstance::Options{.config = config(receiver_.url("/events")), .env = s3_env()});
    auto reply = post(svc, body);
    ASSERT_EQ(reply.status, 200);
    // The reply is the notification as received: enrichment does not show in it.
    auto received = structs::DecodeMinioParam(body);
    ASSERT_TRUE(received);
    EXPECT_EQ(envelope_data(reply.body), structs::EncodeMinioParam(*received));

    ASSERT_TRUE(testsupport::eventually([&] { return !receiver_.requests().empty(); }, 10s))
        << svc.log_text();
    const auto callback = receiver_.requests().front();
    EXPECT_EQ(callback.method, "POST");
    EXPECT_EQ(callback.header("content-type"), "application/json");
    auto forwarded = structs::DecodeMinioParam(callback.body);
    ASSERT_TRUE(forwarded) << callback.body;
    // Decoding and encoding again changes nothing only if the body is already in the encoder's own
    // form, so equality shows that the creation was not passed on as received.
    EXPECT_EQ(callback.body, structs::EncodeMinioParam(*forwarded)) << "re-encoded, not raw";
    struct Want {
        const char* key;
        const char* width;
        const char* height;
        // "webp.jpg" is downloaded once but gets no size: the download is decided before the
        // format is known, and WebP is left unmeasured. The last two rows need no download, one
        // for having both sizes and one for not being named as a picture.
        int downloads;
    } const want[] = {
        {"a.jpg", "64", "48", 1},    {"2024/turned photo.JPG", "4000", "3000", 1},
        {"gif.png", "33", "22", 1},  {"webp.jpg", "", "", 1},
        {"both.jpg", "10", "20", 0}, {"clip.mp4", "", "", 0},
    };
    // The loop indexes the forwarded records by the positions of `want`, so a different count has
    // to stop the test here.
    ASSERT_EQ(forwarded->Records->size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].key);
        const auto& metadata = (*forwarded->Records)[i].S3.Object.UserMetadata;
        EXPECT_EQ(metadata.XAmzMetaWidth, want[i].width);
        EXPECT_EQ(metadata.XAmzMetaHeight, want[i].height);
        EXPECT_EQ(relay_->downloads(want[i].key), want[i].downloads);
    }
    EXPECT_THAT(callback.body, Not(HasSubstr("Thumbhash"))) << "callback_thumbhash is off";
    // Waits for the response line first; the request line checked next is logged earlier, so it
    // can be read without waiting.
    EXPECT_TRUE(log_has(svc, "Callback response body :thanks")) << svc.log_text();
    EXPECT_THAT(svc.log_text(), HasSubstr("Callback request send :{\"EventName\""));
    EXPECT_EQ(svc.interrupt(), 0);
}

// The ThumbHash that a placeholder is drawn from, for pictures of any size, from the decode that
// measures them: every picture record gets one (sizes given or not), after the eleven keys.
TEST_F(IntegrationForward, WithThumbhashEveryPictureGetsThePlaceholderOfItsUprightPicture) {
    testsupport::start_images();
    // Lossless and within 100 pixels: the hash is that of exactly these pixels.
    const vips::VImage small = testsupport::photo_like(64, 48);
    ASSERT_TRUE(s3_->put("photos", "th/small.png", testsupport::save(small, ".png")));
    ASSERT_TRUE(s3_->put("photos", "th/wide.jpg", picture(1200, 600, ".jpg")));
    // Stored wide, shown turned by a quarter: its placeholder is tall.
    ASSERT_TRUE(s3_->put("photos", "th/turned.jpg",
                         testsupport::with_app1(picture(1200, 600, ".jpg"),
                                                testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6))));
    ASSERT_TRUE(s3_->put("photos", "th/broken.jpg", "not a picture"));
    ASSERT_TRUE(s3_->put("photos", "th/clip.mp4", "not looked at"));
    const std::vector<RecordSpec> records = {
        {"th%2Fsmall.png", "64", "48"}, {"th%2Fwide.jpg", "", ""}, {"th%2Fturned.jpg", "", ""},
        {"th%2Fbroken.jpg", "", ""},    {"th%2Fclip.mp4", "", ""},
    };
    ServiceInstance svc(ServiceInstance::Options{
        .config = config(receiver_.url("/events")) + "\ncallback_thumbhash = on", .env = s3_env()});
    ASSERT_EQ(post(svc, notification("ObjectCreated:Put", records, relay_->endpoint())).status,
              200);
    ASSERT_TRUE(testsupport::eventually([&] { return !receiver_.requests().empty(); }, 10s))
        << svc.log_text();
    const std::string body = receiver_.requests().front().body;
    auto forwarded = structs::DecodeMinioParam(body);
    ASSERT_TRUE(forwarded) << body;
    const auto metadata = [&](std::size_t i) {
        return (*forwarded->Records)[i].S3.Object.UserMetadata;
    };
    // The decoder does not read the key back: it is found in the text, one per picture.
    std::vector<std::string> hashes;
    // The pattern includes the neighbouring empty Fc key, so a hash is found only when it directly
    // follows the last of the ordinary metadata keys.
    const std::string key = R"("X-Amz-Meta-Fc":"","X-Amz-Meta-Thumbhash":")";
    for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 1)) {
        const auto start = at + key.size();
        hashes.push_back(body.substr(start, body.find('"', start) - start));
    }
    // Five records give three hashes, as the broken picture and the clip get none. They appear in
    // record order, so 0, 1 and 2 are small, wide and turned.
    ASSERT_EQ(hashes.size(), 3U) << body;
    EXPECT_EQ(relay_->downloads("th/small.png"), 1) << "sized, downloaded for its placeholder";
    EXPECT_EQ(metadata(0).XAmzMetaWidth, "64");
    EXPECT_EQ(metadata(1).XAmzMetaWidth, "1200");
    EXPECT_EQ(metadata(2).XAmzMetaWidth, "1200") << "the stored size, as without placeholders";
    EXPECT_EQ(metadata(3).XAmzMetaWidth, "");
    EXPECT_EQ(relay_->downloads("th/clip.mp4"), 0);

    std::size_t rgba_size = 0;
    // The hash function takes four bytes per pixel, so an opaque alpha band is added: 64 x 48 x 4
    // = 12288 bytes. The buffer belongs to the caller and must be released with g_free, but only
    // after the hash is computed, because the span merely points into it.
    void* rgba = small.bandjoin_const({255}).write_to_memory(&rgba_size);
    auto expected = platform::thumbhash::rgba_to_thumbhash(
        64, 48, std::span(static_cast<const std::uint8_t*>(rgba), rgba_size));
    g_free(rgba);
    ASSERT_TRUE(expected);
    EXPECT_EQ(hashes[0], platform::json::base64_encode(std::string_view(
                             reinterpret_cast<const char*>(expected->data()), expected->size())));
    // The landscape flag of the hash (the top bit of its fifth byte) tells the upright shape.
    const auto landscape = [](const std::string& base64) {
        unsigned char raw[64] = {};
        // `raw` has room for 84 characters of Base64 (63 bytes), more than a ThumbHash needs. The
        // check of n keeps the flag from being read out of a result shorter than five bytes.
        const int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(base64.data()),
                                      static_cast<int>(base64.size()));
        return n > 4 && (raw[4] & 0x80U) != 0;
    };
    EXPECT_TRUE(landscape(hashes[1])) << hashes[1];
    // The same 1200 x 600 pixels as the wide picture, but with an orientation tag: the placeholder
    // must be upright while the width reported above stays 1200.
    EXPECT_FALSE(landscape(hashes[2])) << hashes[2];
    EXPECT_THAT(svc.log_text(), HasSubstr("Get picture size error[th/broken.jpg]"));
    EXPECT_EQ(svc.interrupt(), 0);
}

// Sizes that a trustworthy header gives are taken from it: a 16383² 16-bit PNG named .jpg (a
// decode of 21 s of CPU) is measured without a decode, and a GIF by its logical screen, as
// browsers show it, not by its 1 x 1 frame.
TEST_F(IntegrationForward, PicturesWithTrustworthyHeadersAreMeasuredByThem) {
    ASSERT_TRUE(s3_->put("photos", "bomb.jpg", testsupport::png_bomb(16383)));
    ASSERT_TRUE(s3_->put("photos", "screen.png", testsupport::gif_on_screen(4000, 4000)));
    // Both keys have an extension that contradicts the content, so the right sizes can only come
    // from the bytes themselves.
    const std::string body = notification(
        "ObjectCreated:Put", {{"bomb.jpg", "", ""}, {"screen.png", "", ""}}, relay_->endpoint());
    ServiceInstance svc(
        ServiceInstance::Options{.config = config(receiver_.url("/events")), .env = s3_env()});
    ASSERT_EQ(post(svc, body).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return !receiver_.requests().empty(); }, 10s));
    auto forwarded = structs::DecodeMinioParam(receiver_.requests().front().body);
    ASSERT_TRUE(forwarded);
    const auto& bomb = (*forwarded->Records)[0].S3.Object.UserMetadata;
    EXPECT_EQ(bomb.XAmzMetaWidth, "16383");
    EXPECT_EQ(bomb.XAmzMetaHeight, "16383");
    const auto& screen = (*forwarded->Records)[1].S3.Object.UserMetadata;
    EXPECT_EQ(screen.XAmzMetaWidth, "4000");
    EXPECT_EQ(screen.XAmzMetaHeight, "4000");
    EXPECT_EQ(svc.interrupt(), 0);
    // Read after the service has exited, when no further line can be added to the log.
    EXPECT_THAT(svc.log_text(), Not(HasSubstr("Get picture size error")));
}

// Having a size missing is what leads to a presign, not the file name: clip.mp4 lacks both and
// notes.txt lacks the height, which makes two, while both.jpg lacks nothing. The failures must not
// keep the notification from being forwarded.
TEST_F(IntegrationForward, EveryRecordLackingASizeIsPresignedAndNoOtherIs) {
    // Without credentials every presign fails with its own line.
    const std::vector<RecordSpec> records = {
        {"both.jpg", "10", "20"}, {"clip.mp4", "", ""}, {"notes.txt", "5", ""}};
    ServiceInstance svc(ServiceInstance::Options{.config = config(receiver_.url("/events")),
                                                 .env = {{"HOME", "/nonexistent"}}});
    ASSERT_EQ(post(svc, notification("ObjectCreated:Put", records, relay_->endpoint())).status,
              200);
    // The callback follows the enrichment, so once its response is logged all presign attempts
    // have been made and can be counted.
    ASSERT_TRUE(log_has(svc, "Callback response body :thanks")) << svc.log_text();
    EXPECT_EQ(svc.interrupt(), 0);
    const std::string log = svc.log_text();
    std::size_t presigns = 0;
    for (auto at = log.find("Got an error retrieving pre-signed object:"); at != std::string::npos;
         at = log.find("Got an error retrieving pre-signed object:", at + 1)) {
        ++presigns;
    }
    EXPECT_EQ(presigns, 2U) << log;
}

// Unlike creations, which are decoded and encoded again, a removal must keep its original text,
// spacing and key order included.
TEST_F(IntegrationForward, RemovalsReachTheReceiverByteForByte) {
    const std::string removal =
        testsupport::read_file(testsupport::source_dir() / "tests/fixtures/minio_delete.json");
    ServiceInstance svc(
        ServiceInstance::Options{.config = config(receiver_.url("/events")), .env = s3_env()});
    ASSERT_EQ(post(svc, removal).status, 200);
    ASSERT_TRUE(testsupport::eventually([&] { return !receiver_.requests().empty(); }, 10s));
    EXPECT_EQ(receiver_.requests().front().body, removal);
    EXPECT_EQ(svc.interrupt(), 0);
}

TEST_F(IntegrationForward, WithoutACallbackUrlRecordsAreMeasuredButNothingIsSent) {
    ASSERT_TRUE(s3_->put("photos", "quiet.png", picture(20, 10, ".png")));
    ServiceInstance svc(ServiceInstance::Options{.config = config(""), .env = s3_env()});
    ASSERT_EQ(
        post(svc, notification("ObjectCreated:Put", {{"quiet.png", "", ""}}, relay_->endpoint()))
            .status,
        200);
    // With no callback there is no event to wait for, so a fixed pause gives the service time to
    // download the picture before the count is read.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(relay_->downloads("quiet.png"), 1) << "creation records are enriched all the same";
    EXPECT_EQ(svc.interrupt(), 0);
    // Checked after the service has stopped, so a late callback cannot slip past.
    EXPECT_TRUE(receiver_.requests().empty());
    EXPECT_THAT(svc.log_text(), Not(HasSubstr("Callback request send")));
}

TEST_F(IntegrationForward, EveryOutcomeOfTheCallbackHasItsLogLine) {
    const std::string removal =
        testsupport::read_file(testsupport::source_dir() / "tests/fixtures/minio_delete.json");
    // Nothing listens on this port, so the connection is refused at once; the service logs that
    // with the same line as a real timeout.
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(testsupport::free_port()) + "/";
    // `lines` must all appear and `absent` must not. The last entry of `lines` is the one waited
    // for, so it has to be the line that the service writes last.
    struct Case {
        std::string url;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } const cases[] = {
        {receiver_.url("/created"),
         {"Callback url error,response code:201\n", "Callback response body :made\n"},
         {}},
        {receiver_.url("/late"),
         {"Callback request timeout:" + receiver_.url("/late") + "\n"},
         {"Callback response body"}},
        {receiver_.url("/307"),
         {"Callback response body :final POST " + std::to_string(removal.size()) + "\n"},
         {"Callback url error"}},
        {receiver_.url("/302"), {"Callback response body :final GET 0\n"}, {"Callback url error"}},
        {refused, {"Callback request timeout:" + refused + "\n"}, {"Callback response body"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The callback URL is part of the configuration, so each case runs a service of its own,
        // with its own log.
        ServiceInstance svc(ServiceInstance::Options{.config = config(c.url), .env = s3_env()});
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(post(svc, removal).status, 200);
        // Two seconds is well below the four that "/late" takes, so a webhook that waited for its
        // callback would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the webhook never waits";
        ASSERT_TRUE(log_has(svc, c.lines.back())) << svc.log_text();
        // Stopping the service completes the log; only then does the absence of a line prove
        // anything.
        EXPECT_EQ(svc.interrupt(), 0);
        const std::string log = svc.log_text();
        for (const auto& line : c.lines) {
            EXPECT_THAT(log, HasSubstr(line));
        }
        for (const auto& line : c.absent) {
            EXPECT_THAT(log, Not(HasSubstr(line)));
        }
    }
}

} // namespace
