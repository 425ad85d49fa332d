#pragma once

#include <memory>

#include "controllers/index_controller.h"
#include "platform/http_server/server.h"

namespace routers {

// The route table: "/minio" (and its "/", ".json", ".xml", ".html" forms) to Minio, then
// every other path to Index.
platform::http::Router make_router(std::shared_ptr<controllers::IndexController> controller);

} // namespace routers
