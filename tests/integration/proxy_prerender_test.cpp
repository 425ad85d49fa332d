// Work at upload time: a creation notification makes the width variants of the created picture
// into the proxy cache, so that the first request for each is a hit, through the real binary with
// a real S3 server and an upstream on 127.0.0.1 that counts what it is asked.

#include <algorithm>
#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "support/notification.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::S3Server;
using testsupport::ServiceInstance;

// Drives the running service with creation notifications and judges the result by two outside
// signs: the log line saying how many files were made, and the number of GETs that reached the
// upstream. The usual path is a posted notification, one fetch of the source, cached variants,
// then requests that leave the GET count unchanged. Making goes on after the notification is
// answered, so a test waits for the log line before it asks for a variant. The upstream's handler
// reads the fixture's pictures and flag, so it is declared after them and is destroyed first.
class IntegrationProxyPrerender : public testing::Test {
protected:
    void SetUp() override {
        // libvips has to be started before the first picture is made and saved.
        testsupport::start_images();
        // Both pictures are wider than 100, so a width of 100 gives variants of either; 800
        // exceeds both.
        jpegs_[0] = testsupport::save(testsupport::photo_like(600, 400), ".jpg");
        jpegs_[1] = testsupport::save(testsupport::photo_like(300, 300), ".jpg");
    }

    // The defaults satisfy the start-up checks for cache time and image threads; a test spoils one
    // argument to trigger the matching refusal.
    std::string config(const std::string& widths, const std::string& cache_days = "7",
                       const std::string& image_threads = "2") const {
        return "log_level = 6\nthumbbucket = thumbs\nwork_thread = 1\nimage_threads = " +
               image_threads + "\nproxy_prefix = img\nproxy_domain = " + upstream_.url("/") +
               "\nproxy_cache_times = " + cache_days + "\nproxy_widths = " + widths +
               "\nproxy_formats = webp\nproxy_prerender = on\n" +
               // An overwrite purges what was made before; the purge too needs the widths.
               (widths.empty() ? "" : "proxy_purge = on\n");
    }
    // The credentials must be those the test S3 server accepts. HOME names no real directory, so
    // settings in the user's home stay out of the run.
    std::map<std::string, std::string> env() const {
        return {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                {"HOME", "/nonexistent"},
                {"TMPDIR", temp_.path().string()}};
    }
    int fetches() const {
        // One local copy gives both iterators the same container, even if more requests arrive
        // meanwhile.
        const auto requests = upstream_.requests();
        return static_cast<int>(
            std::count_if(requests.begin(), requests.end(),
                          [](const PeerRequest& r) { return r.method == "GET"; }));
    }
    // `key` goes in as a notification spells it, URL-encoded: "2024%2Fa+b.jpg" stands for "2024/a
    // b.jpg". A failed assertion here ends only this helper, not the calling test.
    static void created(const ServiceInstance& svc, const S3Server& s3, const std::string& key) {
        auto posted = testsupport::http(
            {"POST",
             svc.url("/minio"),
             testsupport::minio_notification("ObjectCreated:Put", "photos", key, s3.endpoint()),
             {"Content-Type: application/json"},
             20000});
        ASSERT_EQ(posted.status, 200);
    }

    // The upstream's picture: the first, or the second once `overwritten_`.
    std::string jpegs_[2];
    // Atomic because the test sets it while the upstream may be answering a request.
    std::atomic<bool> overwritten_{false};
    testsupport::TempDir temp_{"gbprerender"};
    HttpPeer upstream_{[this](const PeerRequest& request) {
        // Must precede the general test below, since these targets also start with "/img/" and
        // would get a JPEG. It matches both "clip.mp4" and "clip".
        if (request.target.starts_with("/img/photos/clip")) {
            return PeerReply{200, {{"Content-Type", "video/mp4"}}, "not a picture"};
        }
        return request.target.starts_with("/img/")
                   ? PeerReply{200, {{"Content-Type", "image/jpeg"}}, jpegs_[overwritten_ ? 1 : 0]}
                   : PeerReply{404, {}, "not found"};
    }};
};

TEST_F(IntegrationProxyPrerender, TheFirstRequestForEachWidthAndFormatIsAHit) {
    S3Server s3({"thumbs"});
    // 800 is wider than the picture: a request passes the picture on and nothing is cached.
    ServiceInstance svc(ServiceInstance::Options{.config = config("100,200,800"), .env = env()});
    created(svc, s3, "2024%2Fa+b.jpg");
    // Widths 100 and 200, each as JPEG and WebP, make 2 x 2 = 4 files; 800 adds none to a picture
    // 600 wide.
    constexpr std::string_view kMade = "Prerendered 4 proxy cache files of photos/2024/a b.jpg";
    // Asking earlier could miss the cache and cause a fetch of its own, which would spoil the
    // counts below.
    ASSERT_TRUE(testsupport::eventually(
        [&] { return svc.log_text().find(kMade) != std::string::npos; }, 30s))
        << svc.log_text();
    EXPECT_EQ(fetches(), 1) << "one fetch of the source for every variant";

    struct Ask {
        const char* target;
        const char* accept;
        const char* type;
    } const asks[] = {
        {"/img/photos/2024/a%20b.jpg?_act=w_100", "", "image/jpeg"},
        {"/img/photos/2024/a%20b.jpg?_act=w_100", "image/webp,*/*", "image/webp"},
        {"/img/photos/2024/a%20b.jpg?_act=w_150", "", "image/jpeg"}, // made as 200
        {"/img/photos/2024/a%20b.jpg?_act=w_200&x=1", "image/webp", "image/webp"},
    };
    for (const auto& ask : asks) {
        SCOPED_TRACE(std::string(ask.target) + " " + ask.accept);
        std::vector<std::string> headers;
        // An empty `accept` means the header is not sent at all.
        if (*ask.accept != '\0') {
            headers.push_back(std::string("Accept: ") + ask.accept);
        }
        auto reply = testsupport::http({"GET", svc.url(ask.target), "", headers, 20000});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), ask.type);
        // The count runs from the start of the test, so it stays at the one fetch made for the
        // notification.
        EXPECT_EQ(fetches(), 1) << "a hit: the upstream is not asked";
    }
    EXPECT_EQ(svc.interrupt(), 0);
}

// A second creation of the same key (an overwrite) purges what was made and makes it again from
// the new bytes; an object the proxy passes through is fetched once and nothing is made of it.
TEST_F(IntegrationProxyPrerender, AnOverwriteIsMadeAgainAndOtherTypesAreLeftAlone) {
    S3Server s3({"thumbs"});
    ServiceInstance svc(ServiceInstance::Options{.config = config("100"), .env = env()});
    created(svc, s3, "one.jpg");
    // The log keeps earlier lines, so the second round is recognised by a total of two, not by the
    // line's presence.
    const auto made = [&svc](int times) {
        return testsupport::eventually(
            [&] {
                const std::string log = svc.log_text();
                int found = 0;
                // Searching from `at + 1` steps past the match just counted; from `at` the loop
                // would find it forever.
                for (auto at = log.find("Prerendered 2 proxy cache files of photos/one.jpg");
                     at != std::string::npos; at = log.find("Prerendered 2", at + 1)) {
                    ++found;
                }
                return found >= times;
            },
            30s);
    };
    ASSERT_TRUE(made(1)) << svc.log_text();
    // Set before the notification, so that the fetch it causes already gets the second picture.
    overwritten_ = true;
    created(svc, s3, "one.jpg");
    ASSERT_TRUE(made(2)) << svc.log_text();
    EXPECT_EQ(fetches(), 2);
    created(svc, s3, "clip.mp4");
    created(svc, s3, "clip");
    // Two creations add just one fetch, 2 + 1 = 3. The same count is expected again after the last
    // request, so a further fetch by then fails the test.
    ASSERT_TRUE(testsupport::eventually([&] { return fetches() == 3; }, 20s));
    auto reply =
        testsupport::http({"GET", svc.url("/img/photos/one.jpg?_act=w_100"), "", {}, 20000});
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(fetches(), 3) << "the overwrite's variant is a hit";
    // Stopping the service first completes the log, which the search for errors relies on.
    EXPECT_EQ(svc.interrupt(), 0);
    EXPECT_THAT(svc.log_text(), testing::Not(HasSubstr("Prerender error")));
}

TEST_F(IntegrationProxyPrerender, WhatItNeedsIsCheckedAtStart) {
    // Each case breaks one requirement and leaves the others met: no widths, zero cache days, or a
    // single image thread.
    struct Case {
        std::string config;
        const char* message;
    } const cases[] = {
        {config(""), "proxy_prerender = on needs proxy_widths"},
        {config("100", "0"), "proxy_prerender = on needs proxy_cache_times"},
        {config("100", "7", "1"), "proxy_prerender = on needs image_threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        // The process is expected to exit during start-up, so waiting for its port would be
        // pointless.
        ServiceInstance svc(ServiceInstance::Options{
            .config = c.config, .env = env(), .wait_until_listening = false});
        auto status = svc.process().wait(20s);
        // No value means it was still running after 20 seconds; the dereference below needs one.
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(svc.stderr_text(), HasSubstr(c.message));
    }
}

} // namespace
