/*
 * Calls the Minio action straight on a controller, with hand-built requests and a counting lambda
 * in place of real forwarding, so no server or network takes part. One test gives the controller a
 * queue directory and checks what happens when no file name is free; another leaves the queue out
 * and checks which peers may post. Settings have to be published before the context or the action
 * reads them, and stay published while the guard object lives. The remaining test checks, with a
 * table, how a request target is turned into text.
 */
#include "controllers/index_controller.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "service/context/context.h"
#include "service/settings.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_keys.h"
#include "tool/util.h"

namespace {

namespace fs = std::filesystem;

TEST(IndexControllerTest, ThirtyOneTakenNamesStoreNothingAnswer503AndMoveTheCounterOn) {
    testsupport::PublishedSettings published(
        testsupport::settings_with({{"thumbbucket", "thumbs"}}));
    testsupport::TempDir root("gbroot");
    auto context =
        std::make_shared<service::ServiceContext>(root.path().string() + "/", *service::settings());
    const std::string queue = *context->GetQueuePath();
    for (int id = 41; id <= 71; ++id) {
        testsupport::write_file(fs::path(queue) / std::to_string(id), "taken");
    }
    // Ids are counted up from this value, so the names tried are 41, 42 and so on up to 71: 31
    // names, each already a file.
    context->queueId = 40;

    controllers::IndexController controller(nullptr);
    int forwarded = 0;
    controller.set_forwarder(
        [&](const service::Settings&, structs::MinioParam&, const std::string&) { ++forwarded; });
    controller.set_queue(context);
    platform::http::Request request;
    request.method = "POST";
    request.body = "{}";
    request.client_address = "127.0.0.1";
    auto reply = controller.Minio(request);

    // Not stored, so neither acknowledged nor forwarded: the sender sends it again.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers.get("Retry-After"), "5");
    EXPECT_EQ(forwarded, 0);
    // Name 72 was free, yet nothing was written there, which shows the action gives up after the
    // 31 taken names.
    EXPECT_FALSE(fs::exists(fs::path(queue) / "72"));
    // The counter keeps its advance despite the 503, so a repeated notification starts at 72
    // instead of meeting the same taken names again.
    EXPECT_EQ(context->GetQueueId(), 72);
}

TEST(IndexControllerTest, OpenWebhookTakesOnlyLoopbackPeers) {
    struct Case {
        const char* token;
        const char* origins;
        const char* peer;
        bool allowed;
    } const cases[] = {
        {"", "", "127.0.0.1", true},
        {"", "", "127.255.0.9", true},
        {"", "", "::1", true},
        {"", "", "::ffff:127.0.0.1", true},
        {"", "", "10.0.0.5", false},
        {"", "", "192.168.1.20", false},
        {"", "", "128.0.0.1", false},
        {"", "", "::ffff:10.0.0.5", false},
        {"", "", "fe80::1", false},
        {"", "", "", false},
        {"", "", "not an address", false},
        {"s3cr3t", "", "10.0.0.5", true},
        {"", "http://127.0.0.1:9000", "10.0.0.5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.token) + " | " + c.origins + " | " + c.peer);
        // An empty string stands for no origins at all; a vector holding one empty string would
        // count as a configured list.
        const std::vector<std::string> origins =
            *c.origins == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.origins};
        EXPECT_EQ(controllers::webhook_peer_allowed(c.token, origins, c.peer), c.allowed);
    }

    // Through the action: a refused peer gets 403 and one line naming both keys; nothing is
    // decoded, logged as received or forwarded.
    testsupport::PublishedSettings published(
        testsupport::settings_with({{"webhook_token", ""}, {"allowed_origins", ""}}));
    controllers::IndexController controller(nullptr);
    int forwarded = 0;
    controller.set_forwarder(
        [&](const service::Settings&, structs::MinioParam&, const std::string&) { ++forwarded; });
    testsupport::LogLines log;
    // Both requests share the log and the counter, so the totals of one below show that the
    // refused peer added nothing to them.
    for (const char* peer : {"192.0.2.7", "127.0.0.1"}) {
        platform::http::Request request;
        request.method = "POST";
        request.body = "{}";
        request.client_address = peer;
        const auto reply = controller.Minio(request);
        EXPECT_EQ(reply.status, std::string_view(peer) == "127.0.0.1" ? 200 : 403) << peer;
    }
    EXPECT_EQ(forwarded, 1);
    EXPECT_EQ(log.count("Webhook refused: notification from 192.0.2.7, which is not a loopback "
                        "address, while webhook_token and allowed_origins are both empty"),
              1U);
    EXPECT_EQ(log.count("Receive content:"), 1U);
}

TEST(IndexControllerTest, RequestTextKeepsClientEscapesAndEscapesTheRest) {
    struct Case {
        const char* target;
        const char* text;
    } const cases[] = {
        {"/img/a.jpg?_act=w_200", "/img/a.jpg?_act=w_200"},
        {"/a%20b/c", "/a%20b/c"},
        {"/a b", "/a%20b"},
        {"/caf\xc3\xa9", "/caf%C3%A9"},
        {"/x?", "/x?"},
        {"/q?a=<b>", "/q?a=<b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        platform::http::Request request;
        request.target = c.target;
        EXPECT_EQ(controllers::request_text(request), c.text);
    }
}

} // namespace
