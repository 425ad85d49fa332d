#include "controllers/proxy_request.h"

#include <gtest/gtest.h>

namespace {

TEST(ProxyRequestTest, WidthFromTheAction) {
    struct Case {
        const char* action;
        std::int64_t width;
    } const cases[] = {
        {"w_200", 200},
        {"x_200_y", 200},
        {"200", 200},
        {"200_w", 0},
        {"w_abc", 0},
        {"abc", 0},
        {"_", 0},
        {"", 0},
        {"w_-5", -5},
        {"w_+7", 7},
        {"w_ 7", 0},
        {"videopix", 0},
        {"w_99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        EXPECT_EQ(controllers::proxy_width(c.action), c.width);
    }
}

TEST(ProxyRequestTest, TrimSlashes) {
    struct Case {
        const char* text;
        const char* trimmed;
    } const cases[] = {
        {"/img/a.jpg?_act=w_200", "img/a.jpg?_act=w_200"},
        {"//img//", "img"},
        {"/", ""},
        {"/img/a.jpg?x=/", "img/a.jpg?x="},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(controllers::trim_slashes(c.text), c.trimmed);
    }
}

TEST(ProxyRequestTest, UpstreamUrlKeepsTheConfiguredHost) {
    struct Case {
        const char* domain;
        const char* trimmed;
        const char* url; // nullptr: refused
    } const cases[] = {
        {"http://127.0.0.1:8080/static/", "img/a.jpg?_act=w_200",
         "http://127.0.0.1:8080/static/img/a.jpg?_act=w_200"},
        {"http://up.example/", "img", "http://up.example/img"},
        {"http://up.example/", "img@evil.example/a.jpg",
         "http://up.example/img@evil.example/a.jpg"},
        {"HTTP://Up.Example:80/", "img/a", "HTTP://Up.Example:80/img/a"},
        // Without its final "/", the request text runs into the authority.
        {"http://up.example", "img.evil.example/a.jpg", nullptr},
        {"http://up.example", "img@evil.example/a.jpg", nullptr},
        {"http://127.0.0.1:8080", "img/a.jpg", nullptr},
        {"http://up.example?", "img@evil.example/", "http://up.example?img@evil.example/"},
        // No host configured: a relative text goes on (the client refuses it), a URL does not.
        {"", "img/a.jpg", "img/a.jpg"},
        {"", "http://evil.example/a.jpg", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + " + " + c.trimmed);
        auto url = controllers::upstream_url(c.domain, c.trimmed);
        if (c.url == nullptr) {
            ASSERT_FALSE(url);
            EXPECT_NE(url.error().message.find("refused"), std::string::npos);
        } else {
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_EQ(*url, c.url);
        }
    }
}

} // namespace
