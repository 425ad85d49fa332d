// libcurl's process-wide set-up, once before any test runs, as main does for the service.

#include <gtest/gtest.h>

#include "platform/http_client/http_client.h"

namespace {

class CurlEnvironment : public ::testing::Environment {
public:
    void SetUp() override { platform::http_client::global_init(); }
};

[[maybe_unused]] ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

} // namespace
