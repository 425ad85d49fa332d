/*
 * Runs storage notifications through service::Request against two local HTTP peers: Origin serves
 * the stored pictures, and the fixture's receiver takes the callbacks. A creation notification has
 * the sizes its records lack filled in from the downloaded picture, in place in the param, and is
 * then sent on re-encoded; a removal is sent on as its raw body. The tests therefore look at three
 * things: the changed param, the origin's download counts and the bodies the receiver got. The
 * last test checks how the limits are read from settings, without any peer.
 */
#include "service/forward/forward.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/core/text.h"
#include "service/image_work.h"
#include "service/settings.h"
#include "structs/encode.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/settings_keys.h"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ScopedEnv;

// The origin's objects by path; every download is counted. "/photos/404.png" answers 404 with a
// picture as its body; "/photos/slow.jpg" sends its head and then nothing.
class Origin {
public:
    // The query is cut off and the path decoded before the lookup, so objects are stored under
    // plain keys and whatever the query carries has no effect. A path that can't be decoded
    // becomes empty, which matches no object and answers 404.
    Origin()
        : peer_([this](const PeerRequest& r) {
              const std::string path =
                  platform::percent_decode(r.target.substr(0, r.target.find('?')), false)
                      .value_or("");
              std::lock_guard lock(mutex_);
              // Counted before the lookup, so a request for an absent object counts too:
              // missing.jpg below is expected once.
              ++downloads_[path];
              PeerReply reply;
              auto it = objects_.find(path);
              reply.status = it == objects_.end() || path == "/photos/404.png" ? 404 : 200;
              reply.body = it == objects_.end() ? "no such key" : it->second;
              reply.stall = path == "/photos/slow.jpg";
              return reply;
          }) {}

    void put(const std::string& key, std::string bytes) {
        std::lock_guard lock(mutex_);
        objects_["/photos/" + key] = std::move(bytes);
    }
    int downloads(const std::string& key) {
        std::lock_guard lock(mutex_);
        // operator[] yields 0 for a key that was never requested. The lock is needed because the
        // peer's handler writes the same map.
        return downloads_["/photos/" + key];
    }
    std::string endpoint() const { return peer_.url(""); }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, int> downloads_;
    // Declared last so that the mutex and the maps exist before the peer whose handler uses them,
    // and are destroyed after it.
    HttpPeer peer_;
};

// The bucket name has to stay "photos", since Origin stores its objects under "/photos/". The key
// goes in as given, so the caller does the escaping, and the endpoint is what leads the download
// to the test's own origin.
structs::Records record_of(const std::string& endpoint, const std::string& escaped_key,
                           const std::string& width = "", const std::string& height = "") {
    structs::Records record;
    record.EventName = "s3:ObjectCreated:Put";
    record.S3.Bucket.Name = "photos";
    record.S3.Bucket.Arn = "arn:aws:s3:::photos";
    record.S3.Object.Key = escaped_key;
    record.S3.Object.UserMetadata.XAmzMetaWidth = width;
    record.S3.Object.UserMetadata.XAmzMetaHeight = height;
    record.ResponseElements.XMinioOriginEndpoint = endpoint;
    return record;
}

// Adds the "s3:" prefix to the event; the case that needs an event without it builds its
// MinioParam directly.
structs::MinioParam notification(const std::string& event, std::vector<structs::Records> records) {
    return structs::MinioParam{"s3:" + event, "photos/x", std::move(records)};
}

// The suffix picks the encoding and is independent of the key the bytes are stored under, which
// lets a test store a GIF as gif.png.
std::string picture(int width, int height, const char* suffix) {
    return testsupport::save(testsupport::photo_like(width, height), suffix);
}

class ForwardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testsupport::start_images(); }
    void SetUp() override {
        receiver_ = std::make_unique<HttpPeer>([](const PeerRequest&) {
            PeerReply reply;
            reply.body = "thanks";
            return reply;
        });
        // The receiver's address is known once the peer exists, so the settings are made here and
        // not in a member initializer.
        settings_ = testsupport::settings_with({{"callback_url", receiver_->url("/events")}});
    }

    // The bodies the receiver got, once there are `count` of them.
    std::vector<std::string> received(std::size_t count) {
        // Callbacks arrive some time after Request returns, hence the wait. A timeout is reported
        // but the bodies so far are still returned, and extra ones are returned as well, so
        // comparing the whole list also catches a callback too many.
        EXPECT_TRUE(
            testsupport::eventually([&] { return receiver_->requests().size() >= count; }, 5s));
        std::vector<std::string> bodies;
        for (const auto& request : receiver_->requests()) {
            bodies.push_back(request.body);
        }
        return bodies;
    }

    // Fixed credentials, a home directory that doesn't exist and no profile name keep the AWS
    // configuration of the machine running the tests out of the result.
    ScopedEnv key_{"AWS_ACCESS_KEY_ID", "FORWARDKEY"};
    ScopedEnv secret_{"AWS_SECRET_ACCESS_KEY", "FORWARDSECRET"};
    ScopedEnv home_{"HOME", "/nonexistent"};
    ScopedEnv profile_{"AWS_PROFILE", std::nullopt};
    std::unique_ptr<HttpPeer> receiver_;
    std::shared_ptr<platform::image::WorkGate> gate_ =
        service::make_image_gate(testsupport::settings_from(""));
    std::unique_ptr<platform::http_client::CallbackSender> sender_ =
        service::make_callback_sender(testsupport::settings_from(""));
    // Built from the gate and the sender, so it has to be declared after both.
    service::Forwarding forwarding_{*gate_, *sender_};
    service::Settings settings_;
};

TEST_F(ForwardTest, CreationRecordsLackingASizeGetBothFromTheirStoredPicture) {
    Origin origin;
    origin.put("a.jpg", picture(64, 48, ".jpg"));
    origin.put("dir/c face.JPG", picture(30, 50, ".jpg"));
    origin.put("gif.png", picture(33, 22, ".gif"));
    origin.put("404.png", picture(12, 10, ".png"));
    origin.put("both.jpg", picture(64, 48, ".jpg"));
    origin.put("webp.jpg", picture(40, 40, ".webp"));
    // Just the first 600 bytes of the JPEG are stored, so the download succeeds but no size can be
    // taken from it, and the record keeps the height it came with.
    origin.put("cut.jpeg", picture(80, 60, ".jpg").substr(0, 600));
    origin.put("clip.mp4", "not really a video");
    origin.put("notes.txt", "text");
    // A download is expected when the key ends like a picture and at least one of the two sizes is
    // empty. With both set, as for both.jpg, the given 1 and 2 stay although the picture is 64x48.
    // When measuring fails, both fields stay as they came.
    struct Case {
        const char* key; // escaped, as in a notification
        const char* width;
        const char* height;
        const char* want_width;
        const char* want_height;
        int downloads;
    } const cases[] = {
        {"a.jpg", "", "", "64", "48", 1},
        {"dir%2Fc+face.JPG", "640", "", "30", "50", 1}, // both written, the set one too
        {"gif.png", "", "7", "33", "22", 1},            // decoded by content
        {"404.png", "", "", "12", "10", 1},             // the status is not looked at
        {"both.jpg", "1", "2", "1", "2", 0},
        {"webp.jpg", "", "", "", "", 1},
        {"cut.jpeg", "", "9", "", "9", 1},
        {"missing.jpg", "", "", "", "", 1},
        {"clip.mp4", "", "", "", "", 0},
        {"notes.txt", "", "", "", "", 0},
    };
    std::vector<structs::Records> records;
    for (const auto& c : cases) {
        records.push_back(record_of(origin.endpoint(), c.key, c.width, c.height));
    }
    // Request changes this param in place; the checks below and the expected callback body both
    // read the changed one.
    auto param = notification("ObjectCreated:Put", records);
    service::Request(settings_, forwarding_, param, "the raw body is not what is sent");

    ASSERT_EQ(param.Records->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.key);
        const auto& metadata = (*param.Records)[i].S3.Object.UserMetadata;
        EXPECT_EQ(metadata.XAmzMetaWidth, c.want_width);
        EXPECT_EQ(metadata.XAmzMetaHeight, c.want_height);
        // The origin counts by unescaped key, where %2F is a slash and the plus a space, so the
        // one escaped key is translated by hand.
        const std::string key = c.key == std::string("dir%2Fc+face.JPG") ? "dir/c face.JPG" : c.key;
        EXPECT_EQ(origin.downloads(key), c.downloads);
    }
    // The receiver gets the re-encoded, enriched notification.
    EXPECT_EQ(received(1), std::vector<std::string>{structs::EncodeMinioParam(param)});
}

TEST_F(ForwardTest, RemovalsGoAsReceivedAndOtherNotificationsNowhere) {
    Origin origin;
    origin.put("a.jpg", picture(64, 48, ".jpg"));
    const auto records = std::vector<structs::Records>{record_of(origin.endpoint(), "a.jpg")};
    struct Case {
        const char* name;
        structs::MinioParam param;
    } const nothing[] = {
        {"another kind", notification("ObjectAccessed:Get", records)},
        {"no kind", structs::MinioParam{"ObjectCreated", "", records}},
        {"creation without records", notification("ObjectCreated:Put", {})},
        {"creation with null records",
         structs::MinioParam{"s3:ObjectCreated:Put", "", std::nullopt}},
        {"removal without records", notification("ObjectRemoved:Delete", {})},
    };
    // Each case runs on a copy, so comparing it with the untouched original shows that nothing was
    // written into the records, although they lack sizes. These cases share the receiver with the
    // removal below, whose exact list would also show a callback sent by one of them.
    for (const auto& c : nothing) {
        SCOPED_TRACE(c.name);
        auto param = c.param;
        service::Request(settings_, forwarding_, param, "{}");
        EXPECT_EQ(param, c.param);
    }
    // The raw text holds a field and a bucket ARN that the parsed removal doesn't have, so sending
    // a re-encoded param instead would be noticed.
    const std::string raw =
        R"({"EventName":"s3:ObjectRemoved:Delete","Records":[{"s3":{"bucket":{"name":"photos","arn":"x"}}}],"extra":"kept"})";
    auto removal = notification("ObjectRemoved:Delete", records);
    service::Request(settings_, forwarding_, removal, raw);
    EXPECT_EQ(received(1), std::vector<std::string>{raw}) << "the removal alone, byte for byte";
    EXPECT_EQ(origin.downloads("a.jpg"), 0);
}

TEST_F(ForwardTest, WithoutACallbackUrlRecordsAreStillEnriched) {
    settings_ = testsupport::settings_with({{"callback_url", ""}});
    Origin origin;
    origin.put("a.png", picture(20, 10, ".png"));
    auto param = notification("ObjectCreated:Put", {record_of(origin.endpoint(), "a.png")});
    service::Request(settings_, forwarding_, param, "{}");
    EXPECT_EQ((*param.Records)[0].S3.Object.UserMetadata.XAmzMetaWidth, "20");
    // The absence of a callback can't be waited for, so a wrongly sent one gets a moment to arrive
    // before the check.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(receiver_->requests().empty());
}

// enrich_timeout bounds a notification's whole measuring: a slow download spends it, and the
// records after it are left as they came.
TEST_F(ForwardTest, DownloadsAndPicturesBeyondTheirLimitsLeaveTheRecord) {
    settings_ = testsupport::settings_with({{"callback_url", receiver_->url("/events")},
                                            {"enrich_timeout", "1"},
                                            {"max_source_pixels", "1000"}});
    Origin origin;
    origin.put("slow.jpg", picture(20, 10, ".jpg"));
    origin.put("big.jpg", picture(40, 30, ".jpg"));
    origin.put("fits.jpg", picture(40, 25, ".jpg"));
    origin.put("late.jpg", picture(40, 25, ".jpg"));
    // The order matters: fits.jpg and big.jpg are measured before slow.jpg uses up the one second,
    // and late.jpg comes after it. The pixel limit is inclusive, as 40x25 is exactly 1000 and
    // passes.
    auto param = notification("ObjectCreated:Put", {record_of(origin.endpoint(), "fits.jpg"),
                                                    record_of(origin.endpoint(), "big.jpg"),
                                                    record_of(origin.endpoint(), "slow.jpg"),
                                                    record_of(origin.endpoint(), "late.jpg")});
    const auto start = std::chrono::steady_clock::now();
    service::Request(settings_, forwarding_, param, "{}");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    const auto& records = *param.Records;
    EXPECT_EQ(records[0].S3.Object.UserMetadata.XAmzMetaWidth, "40");
    EXPECT_EQ(records[0].S3.Object.UserMetadata.XAmzMetaHeight, "25");
    EXPECT_EQ(records[1].S3.Object.UserMetadata.XAmzMetaWidth, "") << "1200 pixels: refused";
    EXPECT_EQ(records[2].S3.Object.UserMetadata.XAmzMetaWidth, "");
    EXPECT_EQ(records[3].S3.Object.UserMetadata.XAmzMetaWidth, "") << "no time left for it";
    EXPECT_EQ(origin.downloads("late.jpg"), 0);
}

// Values out of range, empty or not a number give the default and are not clamped: 3600 seconds
// and 10000 in flight are accepted, while 3601 and 10001 give 15 and 256.
TEST(ForwardLimitsTest, KeysFallBackToTheirDefaults) {
    struct Case {
        const char* timeout;
        const char* in_flight;
        long long want_timeout;
        std::size_t want_in_flight;
    } const cases[] = {
        {"", "", 15, 256},    {"30", "16", 30, 16},       {"0", "0", 15, 256},
        {"-1", "x", 15, 256}, {"3601", "10001", 15, 256}, {"3600", "10000", 3600, 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        const auto limits = service::forward_limits(testsupport::settings_with(
            {{"enrich_timeout", c.timeout}, {"callback_max_in_flight", c.in_flight}}));
        EXPECT_EQ(limits.enrich_timeout.count(), c.want_timeout);
        EXPECT_EQ(limits.callback_max_in_flight, c.want_in_flight);
    }
}

} // namespace
