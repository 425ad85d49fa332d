#include "platform/http_server/accept.h"

#include <gtest/gtest.h>

namespace {

using platform::http::accept_names;

TEST(AcceptTest, OnlyANamedTypeWithAQualityAboveZeroCounts) {
    struct Case {
        const char* accept;
        bool webp;
    } const cases[] = {
        {"", false},
        {"image/webp", true},
        {"IMAGE/WebP", true},
        {"image/avif,image/webp,image/apng,image/*,*/*;q=0.8", true},
        {"text/html, image/webp ; q=0.5 ,*/*", true},
        // Wildcards: the client may not know the format at all.
        {"*/*", false},
        {"image/*", false},
        {"image/webpx", false},
        // q-values: 0 refuses, and a refusal wins over another entry that takes the type.
        {"image/webp;q=0", false},
        {"image/webp;q=0.000", false},
        {"image/webp;q=0.001", true},
        {"image/webp;Q=1.000", true},
        {"image/webp;level=2;q=0", false},
        {"image/webp,image/webp;q=0", false},
        // Not a q-value: the entry is not taken.
        {"image/webp;q=1.5", false},
        {"image/webp;q=0.0001", false},
        {"image/webp;q=", false},
        {"image/webp;q=high", false},
        // Parameters other than q, and extensions after it, are no refusal.
        {"image/webp;level=2", true},
        {"image/webp;q=0.3;ext=0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        EXPECT_EQ(accept_names(c.accept, "image/webp"), c.webp);
    }
}

TEST(AcceptTest, SeveralFieldsReadAsOne) {
    platform::http::Headers headers;
    headers.add("Accept", "text/html");
    headers.add("accept", "image/webp");
    EXPECT_TRUE(accept_names(headers, "image/webp"));
    headers.add("ACCEPT", "image/webp;q=0");
    EXPECT_FALSE(accept_names(headers, "image/webp"));
    EXPECT_FALSE(accept_names(platform::http::Headers(), "image/webp"));
}

} // namespace
