#include "controllers/index_controller.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "service/queue.h"
#include "support/process.h"
#include "tool/util.h"

namespace {

namespace fs = std::filesystem;

TEST(IndexControllerTest, ThirtyOneTakenNamesStoreNothingAnswer503AndMoveTheCounterOn) {
    auto saved = platform::config::app();
    platform::config::app().set("thumbbucket", "thumbs");
    std::string queue = *service::GetQueuePath();
    fs::remove_all(queue);
    queue = *service::GetQueuePath();
    for (int id = 41; id <= 71; ++id) {
        testsupport::write_file(fs::path(queue) / std::to_string(id), "taken");
    }
    service::queueId = 40;

    controllers::IndexController controller(nullptr);
    int forwarded = 0;
    controller.set_forwarder([&](structs::MinioParam&, const std::string&) { ++forwarded; });
    platform::http::Request request;
    request.method = "POST";
    request.body = "{}";
    auto reply = controller.Minio(request);

    // Not stored, so neither acknowledged nor forwarded: the sender sends it again.
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.headers.get("Retry-After"), "5");
    EXPECT_EQ(forwarded, 0);
    EXPECT_FALSE(fs::exists(fs::path(queue) / "72"));
    EXPECT_EQ(service::GetQueueId(), 72);
    fs::remove_all(queue);
    platform::config::app() = saved;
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
