// The image proxy's variants end to end: widths raised to an allowed list, through the real binary
// in front of an upstream on 127.0.0.1, each reply decoded and its cache file looked at on disk.

#include <algorithm>
#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/md5/md5.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServiceInstance;

// What the image library reads in a reply's body: its loader ("jpegload_buffer"...), size and
// bands.
struct Decoded {
    std::string loader;
    int width = 0;
    int height = 0;
    int bands = 0;
};

Decoded decoded(const std::string& bytes) {
    testsupport::start_images();
    try {
        const vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
        return {image.get_string("vips-loader"), image.width(), image.height(), image.bands()};
    } catch (const vips::VError& e) {
        return {std::string("undecodable: ") + e.what()};
    }
}

PeerReply picture_reply(std::string body, const std::string& type) {
    return PeerReply{200, {{"Content-Type", type}}, std::move(body)};
}

class IntegrationProxyVariants : public testing::Test {
protected:
    static void SetUpTestSuite() {
        testsupport::start_images();
        const vips::VImage photo = testsupport::photo_like(1000, 600);
        files_ = new std::map<std::string, PeerReply>{
            {"/img/land.jpg", picture_reply(testsupport::save(photo, ".jpg"), "image/jpeg")},
        };
    }
    static void TearDownTestSuite() {
        delete files_;
        files_ = nullptr;
    }

    ServiceInstance::Options options(const std::string& extra) const {
        return ServiceInstance::Options{
            .config = "log_level = 6\nproxy_prefix = img\nproxy_domain = " + upstream_.url("/") +
                      "\nproxy_cache_times = 7\n" + extra,
            .env = {{"TMPDIR", temp_.path().string()}}};
    }
    int asked(const std::string& target) const {
        const auto& requests = upstream_.requests();
        return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                              [&](const auto& r) { return r.target == target; }));
    }
    // The cache file of an upstream target with `suffix` behind its key.
    fs::path cache_file(const ServiceInstance& svc, const std::string& target,
                        const std::string& suffix = "") const {
        const std::string key = platform::md5::md5_hex(upstream_.url(target));
        return svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / (key + suffix);
    }
    static int cache_files(const ServiceInstance& svc) {
        const fs::path dir = svc.root() / "tmp/_cache";
        if (!fs::exists(dir)) {
            return 0;
        }
        return static_cast<int>(
            std::count_if(fs::recursive_directory_iterator(dir), fs::recursive_directory_iterator(),
                          [](const auto& entry) { return entry.is_regular_file(); }));
    }
    static const std::string& original(const std::string& path) { return files_->at(path).body; }

    static std::map<std::string, PeerReply>* files_;
    testsupport::TempDir temp_{"gbvariants"};
    HttpPeer upstream_{[](const PeerRequest& request) {
        const auto found = files_->find(request.target.substr(0, request.target.find('?')));
        return found == files_->end() ? PeerReply{404, {}, "not found"} : found->second;
    }};
};
std::map<std::string, PeerReply>* IntegrationProxyVariants::files_ = nullptr;

testsupport::HttpReply get(const ServiceInstance& svc, const std::string& target,
                           const char* accept) {
    std::vector<std::string> headers;
    if (accept != nullptr) {
        headers.push_back(std::string("Accept: ") + accept);
    }
    return testsupport::http({"GET", svc.url(target), {}, headers, 60000});
}

TEST_F(IntegrationProxyVariants, WidthsRaisedToTheNextAllowedShareOneFile) {
    ServiceInstance svc(options("proxy_widths = 400, 100,200\n"));
    struct Case {
        const char* target;
        int width; // 0: passed through
        const char* cached_as;
    } const cases[] = {
        {"/img/land.jpg?_act=w_1", 100, "/img/land.jpg?_act=w_100"},
        {"/img/land.jpg?_act=w_100", 100, "/img/land.jpg?_act=w_100"},
        {"/img/land.jpg?_act=w_101", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=w_150", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=150", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=w_200", 200, "/img/land.jpg?_act=w_200"},
        {"/img/land.jpg?_act=w_401", 400, "/img/land.jpg?_act=w_400"},
        {"/img/land.jpg?_act=w_99999", 400, "/img/land.jpg?_act=w_400"},
        {"/img/land.jpg?v=2&_act=w_300", 400, "/img/land.jpg?v=2&_act=w_400"},
        {"/img/land.jpg?_act=w_0", 0, nullptr},
        {"/img/land.jpg", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto reply = get(svc, c.target, nullptr);
        ASSERT_EQ(reply.status, 200) << reply.body << svc.log_text();
        if (c.width == 0) {
            EXPECT_EQ(reply.body, original("/img/land.jpg"));
            continue;
        }
        EXPECT_EQ(decoded(reply.body).width, c.width);
        EXPECT_EQ(testsupport::read_file(cache_file(svc, c.cached_as)), reply.body);
    }
    // The upstream is asked for the variant: once per allowed width.
    EXPECT_EQ(asked("/img/land.jpg?_act=w_100"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_200"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_400"), 1);
    EXPECT_EQ(asked("/img/land.jpg?_act=w_150"), 0);
    EXPECT_EQ(cache_files(svc), 4);

    // A form body's width is raised too, and goes neither into nor out of the cache.
    auto posted = testsupport::http({"POST",
                                     svc.url("/img/land.jpg"),
                                     "_act=w_150",
                                     {"Content-Type: application/x-www-form-urlencoded"},
                                     20000});
    EXPECT_EQ(decoded(posted.body).width, 200);
    EXPECT_EQ(cache_files(svc), 4);
}

TEST_F(IntegrationProxyVariants, MalformedKeysStopTheStart) {
    struct Case {
        const char* config;
        const char* message;
    } const cases[] = {
        {"proxy_widths = 100,abc\n", "proxy_widths = 100,abc: \"abc\" is not a width"},
        {"proxy_widths = 0\n", "proxy_widths = 0: \"0\" is not a width"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        ServiceInstance svc(
            ServiceInstance::Options{.config = std::string("proxy_prefix = img\n") + c.config,
                                     .env = {{"TMPDIR", temp_.path().string()}},
                                     .wait_until_listening = false});
        auto status = svc.process().wait(std::chrono::seconds(20));
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_THAT(svc.stderr_text(), HasSubstr(c.message));
    }
}

} // namespace
