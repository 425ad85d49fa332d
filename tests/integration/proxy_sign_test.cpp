// Signed proxy URLs end to end: the real binary under proxy_sign_key in front of an upstream on
// 127.0.0.1 that counts what it is asked, and the sign verb that makes the URLs.

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/md5/md5.h"
#include "service/proxy/url_signature.h"
#include "support/http_peer.h"
#include "support/pictures.h"
#include "support/process.h"
#include "support/service_instance.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;
using testsupport::ServiceInstance;

constexpr const char* kKey = "a key of the proxy's own";

std::int64_t now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
        .time_since_epoch()
        .count();
}

// What `glimmerbox sign` prints for `args` in `svc`'s install directory, with its exit status.
std::pair<std::string, int> run_sign(const ServiceInstance& svc,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{(svc.root() / "glimmerbox").string(), "sign"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::TempDir out;
    testsupport::ChildProcess::Options options;
    options.env = {{"GLIMMERBOX_SIGN_KEY", kKey}};
    options.cwd = svc.root();
    options.stdout_file = out.path() / "stdout";
    options.stderr_file = out.path() / "stderr";
    auto child = testsupport::ChildProcess::spawn(argv, options);
    const auto status = child.wait(std::chrono::seconds(30));
    std::string printed = testsupport::read_file(out.path() / "stdout");
    if (printed.ends_with('\n')) {
        printed.pop_back();
    }
    return {printed, status.value_or(-1)};
}

class IntegrationProxySign : public testing::Test {
protected:
    IntegrationProxySign() {
        testsupport::start_images();
        jpeg_ = testsupport::save(testsupport::photo_like(400, 200), ".jpg");
    }

    ServiceInstance::Options options() const {
        return ServiceInstance::Options{
            .config = "proxy_prefix = img\nproxy_domain = " + upstream_.url("/") +
                      "\nproxy_cache_times = 7\nproxy_sign_key = ${GLIMMERBOX_SIGN_KEY}\n",
            .env = {{"GLIMMERBOX_SIGN_KEY", kKey}}};
    }
    int asked() const { return static_cast<int>(upstream_.requests().size()); }

    std::string jpeg_;
    HttpPeer upstream_{[this](const PeerRequest& request) {
        return request.target.starts_with("/img/a.jpg")
                   ? PeerReply{200, {{"Content-Type", "image/jpeg"}}, jpeg_}
                   : PeerReply{404, {}, "not found"};
    }};
};

TEST_F(IntegrationProxySign, OnlyGoodSignaturesAreServedAndNothingElseIsFetched) {
    ServiceInstance svc(options());
    auto sign = [](const std::string& text) { return service::signature_of(kKey, text); };
    const std::string good = sign("img/a.jpg?_act=w_100");
    const std::string later = std::to_string(now_seconds() + 3600);
    const std::string earlier = std::to_string(now_seconds() - 10);
    const std::string with_later = "img/a.jpg?_act=w_100&_exp=" + later;
    const std::string with_earlier = "img/a.jpg?_act=w_100&_exp=" + earlier;

    struct Case {
        std::string name;
        std::string target;
        int status;
        std::string body; // for refusals
    } const cases[] = {
        {"good", "/img/a.jpg?_act=w_100&_sig=" + good, 200, ""},
        {"moved to the front", "/img/a.jpg?_sig=" + good + "&_act=w_100", 200, ""},
        {"not expired", "/" + with_later + "&_sig=" + sign(with_later), 200, ""},
        {"missing", "/img/a.jpg?_act=w_100", 403, "missing signature"},
        {"empty", "/img/a.jpg?_act=w_100&_sig=", 403, "invalid signature"},
        {"wrong", "/img/a.jpg?_act=w_100&_sig=" + sign("img/a.jpg?_act=w_101"), 403,
         "invalid signature"},
        {"another path", "/img/b.jpg?_act=w_100&_sig=" + good, 403, "invalid signature"},
        {"another width", "/img/a.jpg?_act=w_900&_sig=" + good, 403, "invalid signature"},
        {"twice", "/img/a.jpg?_act=w_100&_sig=" + good + "&_sig=" + good, 403, "invalid signature"},
        {"expired", "/" + with_earlier + "&_sig=" + sign(with_earlier), 403, "expired signature"},
        {"expiry changed", "/img/a.jpg?_act=w_100&_exp=" + later + "9&_sig=" + sign(with_later),
         403, "invalid signature"},
        {"expiry added", "/" + with_earlier + "&_sig=" + good, 403, "invalid signature"},
        {"signed with another key",
         "/img/a.jpg?_act=w_100&_sig=" + service::signature_of("other", "img/a.jpg?_act=w_100"),
         403, "invalid signature"},
    };
    // Each case twice: the second time a good one is a cache hit, answered on the fast path.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " " + std::to_string(round));
            auto reply = testsupport::http_get(svc.url(c.target));
            ASSERT_EQ(reply.status, c.status) << reply.body;
            if (c.status == 200) {
                EXPECT_EQ(testsupport::size_of(reply.body).width, 100);
            } else {
                EXPECT_EQ(reply.body, c.body);
                EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
                EXPECT_FALSE(reply.header("cache-control"));
            }
        }
    }
    // The signature fields reach neither the upstream nor the cache key: the good cases with
    // and without an expiry are one picture, fetched once and cached under the unsigned URL.
    ASSERT_EQ(asked(), 1);
    EXPECT_EQ(upstream_.requests().front().target, "/img/a.jpg?_act=w_100");
    const std::string key = platform::md5::md5_hex(upstream_.url("/img/a.jpg?_act=w_100"));
    EXPECT_TRUE(fs::exists(svc.root() / "tmp/_cache" / key.substr(0, 2) / key.substr(2, 2) / key));
    // A form body cannot pick another width than the signed query's.
    auto posted = testsupport::http({"POST",
                                     svc.url("/img/a.jpg?_act=w_100&_sig=" + good),
                                     "_act=w_7",
                                     {"Content-Type: application/x-www-form-urlencoded"},
                                     10000});
    ASSERT_EQ(posted.status, 200);
    EXPECT_EQ(testsupport::size_of(posted.body).width, 100);

    EXPECT_THAT(svc.log_text(), Not(HasSubstr(kKey)));
}

TEST_F(IntegrationProxySign, TheSignVerbPrintsURLsTheProxyServes) {
    ServiceInstance svc(options());
    auto [plain, plain_status] = run_sign(svc, {"/img/a.jpg?_act=w_50"});
    ASSERT_EQ(plain_status, 0);
    EXPECT_THAT(plain, testing::StartsWith("/img/a.jpg?_act=w_50&_sig="));
    auto [expiring, expiring_status] = run_sign(svc, {"/img/a.jpg?_act=w_60", "--expires", "600"});
    ASSERT_EQ(expiring_status, 0);
    EXPECT_THAT(expiring, HasSubstr("&_exp="));
    // A path with a blank is signed as the server reads it, escaped; no query at all works too.
    auto [bare, bare_status] = run_sign(svc, {"/img/a.jpg"});
    ASSERT_EQ(bare_status, 0);
    for (const std::string& target : {plain, expiring, bare}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(testsupport::http_get(svc.url(target)).status, 200);
    }
    auto [blank, blank_status] = run_sign(svc, {"/img/a b.jpg?_act=w_50"});
    ASSERT_EQ(blank_status, 0);
    EXPECT_THAT(blank, testing::StartsWith("/img/a%20b.jpg?_act=w_50&_sig="));
    EXPECT_EQ(testsupport::http_get(svc.url(blank)).status, 500); // signed; the upstream has none

    EXPECT_EQ(run_sign(svc, {}).second, 2);
    EXPECT_EQ(run_sign(svc, {"/img/a.jpg", "--expires", "soon"}).second, 2);
    // The option may come first; a second target or an unknown option is a wrong call.
    auto [first, first_status] = run_sign(svc, {"-expires=600", "/img/a.jpg?_act=w_60"});
    EXPECT_EQ(first_status, 0);
    EXPECT_THAT(first, HasSubstr("&_exp="));
    EXPECT_EQ(run_sign(svc, {"/img/a.jpg", "/img/b.jpg"}).second, 2);
    EXPECT_EQ(run_sign(svc, {"/img/a.jpg", "--expire", "60"}).second, 2);
}

} // namespace
