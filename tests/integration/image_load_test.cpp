// Picture work under concurrent load: the real binary resizing several distinct pictures at
// once for proxy clients while thumbnail jobs run beside them. An image library that corrupts
// its heap under concurrent resizes ends the process within a minute of this.
//
// GLIMMERBOX_LOAD_SECONDS sets how long the load runs (20 by default; 600 for a long soak).

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_peer.h"
#include "support/notification.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/s3rver.h"
#include "support/service_instance.h"

namespace {

using platform::image::Size;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::S3Server;
using testsupport::ServiceInstance;

// `photo` as 16-bit RGB.
vips::VImage sixteen_bit(const vips::VImage& photo) {
    return (photo.cast(VIPS_FORMAT_USHORT) * 257)
        .cast(VIPS_FORMAT_USHORT)
        .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
}

std::chrono::seconds load_duration() {
    const char* text = std::getenv("GLIMMERBOX_LOAD_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 20);
}

std::string created(const std::string& key, const std::string& endpoint) {
    return testsupport::minio_notification("ObjectCreated:Put", "photos", key, endpoint);
}

struct Source {
    std::string path; // under the upstream's /img/ and the bucket's keys
    std::string bytes;
    std::string action; // the proxy request's
    Size proxied;       // what the proxy must answer
};

std::vector<Source> sources() {
    testsupport::start_images();
    const vips::VImage photo = testsupport::photo_like(1000, 600);
    const vips::VImage alpha = photo.bandjoin_const({200});
    return {
        {"mid.jpg", testsupport::save(photo, ".jpg"), "w_300", {300, 180}},
        {"turned.jpg",
         testsupport::with_app1(testsupport::save(photo, ".jpg"),
                                testsupport::exif_block(EXIF_FORMAT_SHORT, 1, 6)),
         "w_200",
         {120, 200}},
        {"alpha.png", testsupport::save(alpha, ".png"), "w_250", {250, 150}},
        {"deep.png", testsupport::save(sixteen_bit(photo), ".png"), "w_120", {120, 72}},
        {"progressive.jpg",
         testsupport::save(photo, ".jpg", vips::VImage::option()->set("interlace", true)),
         "w_333",
         {333, 200}},
    };
}

TEST(IntegrationImageLoad, ConcurrentProxyAndThumbnailWorkKeepsTheProcessUp) {
    const std::vector<Source> all = sources();
    std::map<std::string, std::string> files;
    S3Server s3({"thumbs"});
    for (const auto& source : all) {
        files["/img/" + source.path] = source.bytes;
        ASSERT_TRUE(s3.put("photos", source.path, source.bytes));
    }
    HttpPeer upstream([&](const PeerRequest& request) {
        const auto found = files.find(request.target.substr(0, request.target.find('?')));
        return found == files.end() ? PeerReply{404, {}, "not found"}
                                    : PeerReply{200, {}, found->second};
    });
    ServiceInstance svc(ServiceInstance::Options{
        .config = fmt::format("proxy_prefix = img\nproxy_domain = {}\nproxy_cache_times = 0\n"
                              "thumbbucket = thumbs\nthumbwidth = 160\nthumbheight = 160\n"
                              "work_thread = 3\nimage_threads = 4\n",
                              upstream.url("/")),
        .env = {{"AWS_ACCESS_KEY_ID", S3Server::kAccessKey},
                {"AWS_SECRET_ACCESS_KEY", S3Server::kSecretKey},
                {"HOME", "/nonexistent"}}});

    const auto until = std::chrono::steady_clock::now() + load_duration();
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::mutex first_fault_mutex;
    std::string first_fault;
    auto fault = [&](std::string text) {
        ++wrong;
        std::lock_guard lock(first_fault_mutex);
        if (first_fault.empty()) {
            first_fault = std::move(text);
        }
    };
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client) {
        clients.emplace_back([&, client] {
            for (std::size_t i = static_cast<std::size_t>(client);
                 std::chrono::steady_clock::now() < until; ++i) {
                const Source& source = all[i % all.size()];
                auto reply =
                    testsupport::http({"GET",
                                       svc.url("/img/" + source.path + "?_act=" + source.action),
                                       {},
                                       {},
                                       60000});
                if (reply.status != 200 || testsupport::size_of(reply.body) != source.proxied) {
                    fault(fmt::format("{}: status {} {}", source.path, reply.status, reply.error));
                }
                ++answered;
            }
        });
    }
    // Thumbnail jobs beside the proxy: every source made again and again.
    clients.emplace_back([&] {
        for (std::size_t i = 0; std::chrono::steady_clock::now() < until; ++i) {
            auto reply = testsupport::http({"POST",
                                            svc.url("/minio"),
                                            created(all[i % all.size()].path, s3.endpoint()),
                                            {"Content-Type: application/json"},
                                            20000});
            if (reply.status != 200) {
                fault(fmt::format("webhook: status {} {}", reply.status, reply.error));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_TRUE(svc.process().running()) << svc.stderr_text();
    EXPECT_EQ(wrong.load(), 0) << first_fault << "\n" << svc.stderr_text();
    EXPECT_GT(answered.load(), 0);
    // The thumbnails came out too, at their sizes. Jobs may still be writing one again when the
    // clients stop, and the test's S3 server writes an object in place: a read may catch it half
    // written, so the size is asked until a whole picture is there.
    for (const auto& source : all) {
        SCOPED_TRACE(source.path);
        platform::image::Size size{-1, -1};
        EXPECT_TRUE(testsupport::eventually(
            [&] {
                auto thumb = s3.get("thumbs", source.path);
                size = thumb ? testsupport::size_of(thumb->body) : platform::image::Size{-1, -1};
                return size.width > 0;
            },
            std::chrono::seconds(60)));
        EXPECT_TRUE(size.width == 160 || size.height == 160) << size.width << "x" << size.height;
    }
}

} // namespace
