#include "platform/s3/signer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/s3/client.h"
#include "platform/s3/digest.h"
#include "platform/s3/endpoint.h"
#include "platform/s3/error_body.h"
#include "platform/s3/escape.h"
#include "support/test_clock.h"

namespace {

using namespace platform::s3;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-15T12:00:00Z and 2013-05-24T00:00:00Z.
const system_clock::time_point kVectorTime = system_clock::from_time_t(1797336000);
const system_clock::time_point kAwsTime = system_clock::from_time_t(1369353600);

const Credentials kKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
const Credentials kAwsKeys{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

using FixedClock = testsupport::TestClock;

Client vector_client(const platform::Clock& clock, std::string region = "") {
    LoadedConfig config;
    config.credentials = kKeys;
    config.region = std::move(region);
    return Client(*parse_endpoint("http://127.0.0.1:9000"), config, clock);
}

std::string header(const Pairs& headers, const std::string& name) {
    for (const auto& [k, v] : headers) {
        if (k == name) {
            return v;
        }
    }
    return {};
}

TEST(S3SignerTest, AmzDateIsUtc) {
    EXPECT_EQ(amz_date(kVectorTime), "20261215T120000Z");
    EXPECT_EQ(amz_date(kAwsTime), "20130524T000000Z");
}

TEST(S3SignerTest, PresignedGetMatchesVector) {
    const std::string query =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20261215%2F%2Fs3%2F"
        "aws4_request&X-Amz-Date=20261215T120000Z&X-Amz-Expires=900&X-Amz-SignedHeaders=host&"
        "x-id=GetObject";
    CanonicalInput input{"GET",
                         "/photos/2024/05/beach%20day.jpg",
                         {{"x-id", "GetObject"},
                          {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                          {"X-Amz-Credential", "AKIDEXAMPLE/20261215//s3/aws4_request"},
                          {"X-Amz-Date", "20261215T120000Z"},
                          {"X-Amz-Expires", "900"},
                          {"X-Amz-SignedHeaders", "host"}},
                         {{"host", "127.0.0.1:9000"}},
                         "UNSIGNED-PAYLOAD"};
    EXPECT_EQ(canonical_query(input.query), query);
    Signature sig = sign(kKeys, Scope{}, kVectorTime, input);
    EXPECT_EQ(sha256_hex(sig.canonical_request),
              "594e114172a88b6256e19924686cf2c55d6df723c2d9421af43b70fdd1dcc1e1");
    EXPECT_EQ(sig.value, "97cd0fe6ac17b1719ef74fdb29c7d8dd381de944650af6627d36fc496ff0ee0a");

    // The client builds the same URL from the bucket and the unescaped key.
    FixedClock clock(kVectorTime);
    auto url = vector_client(clock).presign_get("photos", "2024/05/beach day.jpg");
    ASSERT_TRUE(url) << url.error().message;
    EXPECT_EQ(*url, "http://127.0.0.1:9000/photos/2024/05/beach%20day.jpg?" + query +
                        "&X-Amz-Signature="
                        "97cd0fe6ac17b1719ef74fdb29c7d8dd381de944650af6627d36fc496ff0ee0a");
}

TEST(S3SignerTest, RegionOfTheSourcesNeverReachesTheScope) {
    FixedClock clock(kVectorTime);
    auto url = vector_client(clock, "eu-west-1").presign_get("photos", "2024/05/beach day.jpg");
    ASSERT_TRUE(url);
    EXPECT_NE(url->find("X-Amz-Credential=AKIDEXAMPLE%2F20261215%2F%2Fs3%2Faws4_request"),
              std::string::npos);
    EXPECT_NE(url->find("97cd0fe6ac17b1719ef74fdb29c7d8dd381de944650af6627d36fc496ff0ee0a"),
              std::string::npos);
}

TEST(S3SignerTest, HeaderSignedPutAndDeleteMatchVectors) {
    struct Case {
        const char* method;
        const char* id;
        Pairs headers;
        std::string body;
        const char* signed_headers;
        const char* signature;
    };
    const Case cases[] = {
        {"PUT",
         "PutObject",
         {{"Content-Type", "image/jpeg"}},
         "hello",
         "content-type;host;x-amz-content-sha256;x-amz-date",
         "64dd1e800a01de164ae5639737721b75419f5cc73ac97fb6cd313683973a8657"},
        {"DELETE",
         "DeleteObject",
         {},
         "",
         "host;x-amz-content-sha256;x-amz-date",
         "3cdf2222b83f8f213eb110bc0424858c501d67b1ee09baf949b6990c7070027e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto sent = sign_headers(kKeys, Scope{}, kVectorTime, c.method, "127.0.0.1:9000",
                                 "/photos/2024/05/beach%20day.jpg", {{"x-id", c.id}}, c.headers,
                                 sha256_hex(c.body));
        ASSERT_TRUE(sent);
        EXPECT_EQ(header(*sent, "Host"), "127.0.0.1:9000");
        EXPECT_EQ(header(*sent, "x-amz-date"), "20261215T120000Z");
        EXPECT_EQ(header(*sent, "x-amz-content-sha256"), sha256_hex(c.body));
        EXPECT_EQ(header(*sent, "Authorization"),
                  std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261215//s3/"
                              "aws4_request, SignedHeaders=") +
                      c.signed_headers + ", Signature=" + c.signature);
    }
}

TEST(S3SignerTest, AwsPublishedExamples) {
    // Query presigning, 24 hours, us-east-1.
    auto query = presign_query(kAwsKeys, Scope{"us-east-1", "s3"}, kAwsTime, "GET",
                               "examplebucket.s3.amazonaws.com", "/test.txt", {}, seconds(86400));
    ASSERT_TRUE(query);
    EXPECT_EQ(query->substr(query->find("X-Amz-Signature=")),
              "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");

    // Header signing of a ranged GET with an empty payload.
    auto sent = sign_headers(kAwsKeys, Scope{"us-east-1", "s3"}, kAwsTime, "GET",
                             "examplebucket.s3.amazonaws.com", "/test.txt", {},
                             {{"Range", "bytes=0-9"}}, sha256_hex(""));
    ASSERT_TRUE(sent);
    const std::string auth = header(*sent, "Authorization");
    EXPECT_NE(auth.find("SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"),
              std::string::npos);
    EXPECT_NE(
        auth.find("Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
        std::string::npos);
}

TEST(S3SignerTest, SessionTokenIsSignedInQueryAndHeaders) {
    Credentials temporary = kKeys;
    temporary.session_token = "token/with+chars=";
    auto query = presign_query(temporary, Scope{}, kVectorTime, "GET", "127.0.0.1:9000",
                               "/photos/a.jpg", {{"x-id", "GetObject"}}, seconds(900));
    auto plain = presign_query(kKeys, Scope{}, kVectorTime, "GET", "127.0.0.1:9000",
                               "/photos/a.jpg", {{"x-id", "GetObject"}}, seconds(900));
    ASSERT_TRUE(query && plain);
    EXPECT_NE(query->find("X-Amz-Security-Token=token%2Fwith%2Bchars%3D&"), std::string::npos);
    EXPECT_NE(query->substr(query->find("X-Amz-Signature=")),
              plain->substr(plain->find("X-Amz-Signature=")));

    auto sent = sign_headers(temporary, Scope{}, kVectorTime, "DELETE", "127.0.0.1:9000",
                             "/photos/a.jpg", {{"x-id", "DeleteObject"}}, {}, sha256_hex(""));
    ASSERT_TRUE(sent);
    EXPECT_EQ(header(*sent, "x-amz-security-token"), "token/with+chars=");
    EXPECT_NE(header(*sent, "Authorization")
                  .find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
              std::string::npos);
}

TEST(S3SignerTest, MissingCredentialsFailAtSigning) {
    for (const Credentials& creds :
         {Credentials{}, Credentials{"AKID", "", ""}, Credentials{"", "secret", ""}}) {
        auto query =
            presign_query(creds, Scope{}, kVectorTime, "GET", "h", "/b/k", {}, seconds(900));
        ASSERT_FALSE(query);
        EXPECT_NE(query.error().message.find("no S3 credentials"), std::string::npos);
        EXPECT_FALSE(sign_headers(creds, Scope{}, kVectorTime, "PUT", "h", "/b/k", {}, {}, ""));
    }
}

TEST(S3SignerTest, EmptyBucketOrKeyIsRefused) {
    FixedClock clock(kVectorTime);
    Client client = vector_client(clock);
    auto url = client.presign_get("photos", "");
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message, "GetObject: invalid input: the Key must not be empty");
    EXPECT_FALSE(client.presign_get("", "a.jpg"));
}

TEST(S3SignerTest, KeysAreEscapedByThePathRules) {
    struct Case {
        const char* key; // unescaped: "%2F" and "+" in a record key were decoded before
        const char* path;
    };
    const Case cases[] = {
        {"beach day.jpg", "/photos/beach%20day.jpg"},
        {"a+b.jpg", "/photos/a%2Bb.jpg"},
        {"dir/sub/x.png", "/photos/dir/sub/x.png"},
        {"caf\xC3\xA9/\xE6\x97\xA5.jpg", "/photos/caf%C3%A9/%E6%97%A5.jpg"},
        {"a-b_c.d~e", "/photos/a-b_c.d~e"},
        {"()!*'", "/photos/%28%29%21%2A%27"},
        {";=&?#%", "/photos/%3B%3D%26%3F%23%25"},
        {"//double", "/photos///double"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(object_path("photos", c.key), c.path);
    }
    // Query names and values encode "/" as well.
    EXPECT_EQ(uri_encode("a/b c~", false), "a%2Fb%20c~");
}

TEST(S3SignerTest, EndpointsAreAbsoluteHttpUrls) {
    struct Case {
        const char* text;
        const char* origin; // nullptr: refused
        const char* host_header;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "127.0.0.1:9000"},
        {"HTTPS://Minio.Example.COM", "https://minio.example.com:443", "minio.example.com"},
        {"http://minio:80/", "http://minio:80", "minio"},
        {"https://minio:8443", "https://minio:8443", "minio:8443"},
        {"http://[::1]:9000", "http://[::1]:9000", "[::1]:9000"},
        {"http://user:pw@minio:9000", "http://minio:9000", "minio:9000"},
        {"ftp://minio:21", nullptr, nullptr},
        {"file:///etc/passwd", nullptr, nullptr},
        {"127.0.0.1:9000", nullptr, nullptr},
        {"minio", nullptr, nullptr},
        {"http://", nullptr, nullptr},
        {"", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ep = parse_endpoint(c.text);
        if (c.origin == nullptr) {
            EXPECT_FALSE(ep);
            continue;
        }
        ASSERT_TRUE(ep) << ep.error().message;
        EXPECT_EQ(ep->origin(), c.origin);
        EXPECT_EQ(ep->host_header(), c.host_header);
    }
}

TEST(S3SignerTest, ErrorBodiesGiveCodeAndMessage) {
    auto e = parse_error_body("<?xml version=\"1.0\"?>\n<Error><Code>AccessDenied</Code>"
                              "<Message>Access &amp; &lt;denied&gt;</Message></Error>");
    EXPECT_EQ(e.code, "AccessDenied");
    EXPECT_EQ(e.message, "Access & <denied>");
    EXPECT_TRUE(parse_error_body("<html>bad gateway</html>").code.empty());
    EXPECT_TRUE(parse_error_body("<Error><Code>Trunc").code.empty());
}

} // namespace
