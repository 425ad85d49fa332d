// Thumbnails end to end: source objects in a real S3 server, MinIO-format notifications posted
// to the real binary, thumbnails (made with real libvips and ffmpeg) read back from the
// thumbnail bucket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json_writer/writer.h"
#include "support/notification.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testsupport::S3Server;
using testsupport::ServiceInstance;

std::string notification(const std::string& event, const std::string& bucket,
                         const std::string& escaped_key, const std::string& endpoint) {
    return testsupport::minio_notification(event, bucket, escaped_key, endpoint);
}

// Width and height are those of the stored pixels, before any turning: jpeg_of(400, 300, 6) is 400
// wide in the file but 300 wide and 400 high when shown upright. With orientation 0 no EXIF block
// is added.
std::string jpeg_of(int width, int height, std::int64_t orientation = 0) {
    testsupport::start_images();
    auto jpeg = testsupport::save(testsupport::photo_like(width, height), ".jpg");
    if (orientation != 0) {
        jpeg = testsupport::with_app1(jpeg,
                                      testsupport::exif_block(EXIF_FORMAT_SHORT, 1, orientation));
    }
    return jpeg;
}

std::string png_of(int width, int height) {
    testsupport::start_images();
    return testsupport::save(testsupport::photo_like(width, height), ".png");
}

// A 20-frame clip made by the real ffmpeg.
std::string mp4_clip(const fs::path& dir) {
    // Twenty frames at 10 a second make a clip of two seconds. It is written into dir, which must
    // already exist, and its bytes are read back for the upload.
    const auto out = dir / "clip.mp4";
    auto ffmpeg = testsupport::ChildProcess::spawn({"ffmpeg", "-loglevel", "quiet", "-f", "lavfi",
                                                    "-i", "testsrc=size=64x48:rate=10", "-frames:v",
                                                    "20", "-pix_fmt", "yuv420p", out.string()});
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros can only be used in functions
    // that return void.
    EXPECT_EQ(ffmpeg.wait(std::chrono::seconds(60)), 0);
    return testsupport::read_file(out);
}

using testsupport::size_of;

// A different secret keeps the access key valid but makes the signature wrong, which is how the
// refusal test gets its 403. HOME names a directory that is not expected to exist, so nothing in
// the tester's own home can stand in for these values.
std::map<std::string, std::string> s3_env(const std::string& secret = S3Server::kSecretKey) {
    return {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
            {"AWS_SECRET_ACCESS_KEY", secret},
            {"HOME", "/nonexistent"}};
}

// The bucket name must stay the one the fixture creates and has_thumb reads. The 200 x 200 box is
// the base of the sizes expected below.
const std::string kConfig =
    "thumbbucket = thumbs\nthumbwidth = 200\nthumbheight = 200\nwork_thread = 2\nlog_level = 6";

// One S3 server serves the whole suite, so objects and thumbnails outlive the test that made them.
// Tests need keys of their own: a check that no thumbnail exists would fail if an earlier test had
// stored one under that key.
class IntegrationThumbnails : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s3_ = std::make_unique<S3Server>(std::vector<std::string>{"thumbs"});
    }
    static void TearDownTestSuite() { s3_.reset(); }

    // Takes the key already percent-encoded. An empty endpoint means the suite's own S3 server.
    // The 200 only says that the notification was taken; the thumbnail is made later by a worker,
    // so callers must poll for the outcome.
    static void post(const ServiceInstance& svc, const std::string& event,
                     const std::string& escaped_key, const std::string& bucket = "photos",
                     const std::string& endpoint = "") {
        auto reply = testsupport::http({"POST",
                                        svc.url("/minio"),
                                        notification(event, bucket, escaped_key,
                                                     endpoint.empty() ? s3_->endpoint() : endpoint),
                                        {"Content-Type: application/json"},
                                        20000});
        EXPECT_EQ(reply.status, 200);
    }
    static bool has_thumb(const std::string& key) { return s3_->get("thumbs", key).has_value(); }

    static std::unique_ptr<S3Server> s3_;
};
std::unique_ptr<S3Server> IntegrationThumbnails::s3_;

TEST_F(IntegrationThumbnails, PicturesAndVideosGetThumbnailsAndRemovalsRemoveThem) {
    testsupport::TempDir scratch;
    // The sources go in before the service is told of them, so that each download finds its
    // object. notes.txt is there too, which makes its missing thumbnail a matter of file type.
    ASSERT_TRUE(s3_->put("photos", "2024/05/land.jpg", jpeg_of(400, 300, 6), "image/jpeg"));
    ASSERT_TRUE(s3_->put("photos", "photo.JPG", jpeg_of(300, 400), "image/jpeg"));
    ASSERT_TRUE(s3_->put("photos", "small.png", png_of(100, 80), "image/png"));
    ASSERT_TRUE(s3_->put("photos", "clip.MP4", mp4_clip(scratch.path()), "video/mp4"));
    ASSERT_TRUE(s3_->put("photos", "notes.txt", "just text", "text/plain"));

    ServiceInstance svc(ServiceInstance::Options{.config = kConfig, .env = s3_env()});
    // 2024%2F05%2Fland.jpg must be decoded, as its thumbnail is looked for under 2024/05/land.jpg.
    // The capitals in photo.JPG and clip.MP4 check that extensions are matched whatever their
    // case.
    for (const char* key :
         {"2024%2F05%2Fland.jpg", "photo.JPG", "small.png", "clip.MP4", "notes.txt"}) {
        post(svc, "ObjectCreated:Put", key);
    }
    // A video's thumbnail key is the source key with .png added. ASSERT ends the test on a
    // timeout, since the lines below dereference the stored objects without checking them again.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return has_thumb("2024/05/land.jpg") && has_thumb("photo.JPG") &&
                   has_thumb("small.png") && has_thumb("clip.MP4.png");
        },
        std::chrono::seconds(60)))
        << svc.log_text() << svc.stdout_text();

    // Stored 400 x 300 with orientation 6: scaled by height, then turned upright.
    auto land = *s3_->get("thumbs", "2024/05/land.jpg");
    // The larger of the two ratios is used, so the picture covers the box: 200/400 is 0.5 and
    // 200/300 is 0.667, giving 267 x 200, which turns into 200 x 267.
    EXPECT_EQ(size_of(land.body), (platform::image::Size{200, 267}));
    EXPECT_EQ(land.content_type, "image/jpeg");
    EXPECT_FALSE(testsupport::jpeg_facts(land.body).app1) << "no EXIF to turn it again";
    auto portrait = *s3_->get("thumbs", "photo.JPG");
    EXPECT_EQ(size_of(portrait.body), (platform::image::Size{200, 267}));
    // Small pictures are enlarged.
    auto small = *s3_->get("thumbs", "small.png");
    // 200/100 is 2 and 200/80 is 2.5; the larger applies, so 100 x 80 becomes 250 x 200 and the
    // width runs past the box.
    EXPECT_EQ(size_of(small.body), (platform::image::Size{250, 200}));
    EXPECT_EQ(small.content_type, "image/png");
    // The still is the captured JPEG, stored without a content type of ours.
    auto still = *s3_->get("thumbs", "clip.MP4.png");
    EXPECT_EQ(still.body.substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(still.content_type, "application/octet-stream");
    EXPECT_FALSE(has_thumb("notes.txt"));

    // The notification names the source key, and the service must derive the thumbnail key from
    // it. The sources stay in photos: the event alone drives the removal.
    post(svc, "ObjectRemoved:Delete", "photo.JPG");
    post(svc, "ObjectRemoved:Delete", "clip.MP4");
    ASSERT_TRUE(testsupport::eventually(
        [&] { return !has_thumb("photo.JPG") && !has_thumb("clip.MP4.png"); },
        std::chrono::seconds(30)));
    EXPECT_TRUE(has_thumb("small.png"));

    EXPECT_EQ(svc.interrupt(), 0);
    const std::string log = svc.log_text();
    // The line break directly after the key proves that no query string was logged with the URL.
    EXPECT_THAT(log, HasSubstr("Signed url:" + s3_->endpoint() + "/photos/2024/05/land.jpg\n"));
    EXPECT_THAT(log, Not(HasSubstr("X-Amz-Signature")));
    EXPECT_THAT(log, HasSubstr("Thumb file success:2024/05/land.jpg"));
    EXPECT_THAT(log, HasSubstr("Thumb file success:clip.MP4.png"));
    EXPECT_THAT(log, HasSubstr("Unsupport file type,don't thumb files:.txt"));
    EXPECT_THAT(log, HasSubstr("Delete item's thumb file success:clip.MP4.png"));
    EXPECT_THAT(log, HasSubstr("Delete item's thumb file success:photo.JPG"));
    // ffmpeg's command line goes to standard error, the URL without its signature.
    EXPECT_THAT(svc.stderr_text(), HasSubstr("compiled command: ffmpeg -protocol_whitelist "));
    EXPECT_THAT(svc.stderr_text(),
                HasSubstr(" -i " + s3_->endpoint() + "/photos/clip.MP4 -filter_complex"));
    EXPECT_THAT(svc.stderr_text(), Not(HasSubstr("X-Amz-Signature")));
}

TEST_F(IntegrationThumbnails, FailuresLogTheirLineAndStoreNothing) {
    // PNG bytes under a .jpg name: the download works and the decoding fails.
    ASSERT_TRUE(s3_->put("photos", "broken.jpg", png_of(50, 40), "image/jpeg"));
    ASSERT_TRUE(s3_->put("photos", "fine.jpg", jpeg_of(60, 40), "image/jpeg"));
    {
        ServiceInstance svc(ServiceInstance::Options{.config = kConfig, .env = s3_env()});
        post(svc, "ObjectCreated:Put", "broken.jpg");
        // missing.jpg is never put into the bucket, hence the 404. Bad_Bucket is refused for its
        // name, as S3 bucket names allow neither capitals nor underscores.
        post(svc, "ObjectCreated:Put", "missing.jpg");
        post(svc, "ObjectCreated:Put", "x.jpg", "Bad_Bucket");
        ASSERT_TRUE(testsupport::eventually(
            [&] {
                const auto log = svc.log_text();
                return log.find("Decode file error[broken.jpg]:") != std::string::npos &&
                       log.find("Down load file fail,return code: 404") != std::string::npos &&
                       log.find("Invalid bucket name:Bad_Bucket") != std::string::npos;
            },
            std::chrono::seconds(30)))
            << svc.log_text();
        EXPECT_EQ(svc.interrupt(), 0);
        EXPECT_THAT(svc.log_text(), Not(HasSubstr("Thumb file success")));
    }
    // A server that refuses the signature.
    ServiceInstance refused(ServiceInstance::Options{.config = kConfig, .env = s3_env("wrong")});
    post(refused, "ObjectCreated:Put", "fine.jpg");
    ASSERT_TRUE(testsupport::eventually(
        [&] {
            return refused.log_text().find("Down load file fail,return code: 403") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)))
        << refused.log_text();
    EXPECT_FALSE(has_thumb("broken.jpg"));
    EXPECT_FALSE(has_thumb("fine.jpg"));
}

// Accepts connections and never answers: a download from it hangs.
class SilentServer {
public:
    // accept is not called. The kernel completes the handshake for connections waiting in the
    // listen backlog, so a client connects, sends its request and then waits for an answer that
    // does not come.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays zero from the initialiser, so the kernel picks a free one at bind and
        // getsockname reads it back.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
    }
    ~SilentServer() { ::close(fd_); }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

TEST_F(IntegrationThumbnails, StopEndsWithinTheGraceWhileADownloadHangs) {
    // Declared before the service, so it is destroyed after it and the socket stays open for the
    // whole run.
    SilentServer silent;
    // The webhook's reply waits for its own measurement of the picture, which would hang on
    // the silent server for the default 15 s: a second is enough here, where the job's
    // download is the one that must hang.
    ServiceInstance svc(
        ServiceInstance::Options{.config = kConfig + "\nenrich_timeout = 1", .env = s3_env()});
    post(svc, "ObjectCreated:Put", "hang.jpg", "photos", silent.endpoint());
    // The signed URL is logged on the way to the download, so seeing it means that the job has
    // been taken up.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return svc.log_text().find("Signed url:") != std::string::npos; },
        std::chrono::seconds(20)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(svc.interrupt(std::chrono::seconds(10)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7));
    // No request is counted because post had already returned; the one job is the hanging
    // download.
    EXPECT_THAT(svc.log_text(), HasSubstr("abandoned 0 running requests and 1 running jobs"));
}

} // namespace
