/*
 * Checks S3 bucket listing at two levels. The parsers for list pages and timestamps are given
 * hand-built text, good and bad. BucketListing then runs through a real Client against a local
 * HTTP peer, whose handler picks each page from the continuation token in the request, while
 * walk() draws keys until the end or an error. The same XML helpers feed both levels, so the pages
 * served are of the kind the parser tests cover.
 */
#include "platform/s3/list_objects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/s3/endpoint.h"
#include "support/http_peer.h"

namespace {

using namespace platform::s3;
using std::chrono::system_clock;
using testsupport::HttpPeer;
using testsupport::PeerReply;
using testsupport::PeerRequest;

// The key goes into the XML as given, so a test that wants entities must write them itself.
std::string contents(const std::string& key,
                     const std::string& modified = "2026-12-15T12:00:00.250Z") {
    return fmt::format("<Contents><Key>{}</Key><LastModified>{}</LastModified><ETag>&quot;x&quot;"
                       "</ETag><Size>12</Size><StorageClass>STANDARD</StorageClass></Contents>",
                       key, modified);
}

// The token alone decides truncation: empty means last page, anything else means more follows.
// KeyCount is fixed at 2 whatever the objects are, so the parser cannot be relying on it.
std::string page(const std::string& objects, const std::string& token = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>photos</Name>"
           "<Prefix></Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys>" +
           (token.empty() ? std::string("<IsTruncated>false</IsTruncated>")
                          : "<IsTruncated>true</IsTruncated><NextContinuationToken>" + token +
                                "</NextContinuationToken>") +
           objects + "</ListBucketResult>";
}

// page() ties truncation to a token, so this contradictory document is made by changing the flag
// afterwards. The closing tag is not part of the replaced text and stays valid.
std::string truncated_without_token() {
    std::string xml = page(contents("a.jpg"));
    const std::string_view was = "<IsTruncated>false";
    xml.replace(xml.find(was), was.size(), "<IsTruncated>true");
    return xml;
}

TEST(ListObjectsTest, APageGivesItsKeysUnescapedWithTimesAndToken) {
    // Covers a named entity, a hexadecimal reference (E9 becomes the two UTF-8 bytes C3 A9) and a
    // decimal one (33 is the exclamation mark). The token is unescaped as well, since it has to be
    // sent back in its real form.
    auto parsed = parse_list_page(
        page(contents("a &amp; b.jpg") + contents("caf&#xE9;&#33;.png"), "tok&amp;en"));
    ASSERT_TRUE(parsed) << parsed.error().message;
    ASSERT_EQ(parsed->objects.size(), 2U);
    EXPECT_EQ(parsed->objects[0].key, "a & b.jpg");
    EXPECT_EQ(parsed->objects[1].key, "caf\xC3\xA9!.png");
    EXPECT_EQ(parsed->objects[0].size, 12U);
    // 1797336000 is 2026-12-15 12:00:00 UTC, and the .250 in the default timestamp must survive as
    // milliseconds.
    EXPECT_EQ(parsed->objects[0].last_modified,
              system_clock::from_time_t(1797336000) + std::chrono::milliseconds(250));
    EXPECT_TRUE(parsed->truncated);
    EXPECT_EQ(parsed->next_token, "tok&en");

    auto last = parse_list_page(page(""));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->objects.empty());
    EXPECT_FALSE(last->truncated);
}

// A wrong key would point at another object, and a truncated page without a token leaves no way to
// move on, so the whole page is rejected rather than read in part.
TEST(ListObjectsTest, DocumentsThatWouldMisnameAnObjectOrListForeverAreRefused) {
    const struct {
        const char* name;
        std::string xml;
    } kCases[] = {
        {"no list", "<Error><Code>AccessDenied</Code></Error>"},
        {"truncated without token", truncated_without_token()},
        {"unknown entity", page(contents("a&nbsp;.jpg"))},
        {"bad character reference", page(contents("a&#xD800;.jpg"))},
        {"empty key", page(contents(""))},
        {"key over 1024 bytes", page(contents(std::string(1025, 'k')))},
        {"time without zone", page(contents("a.jpg", "2026-12-15T12:00:00"))},
        {"impossible date", page(contents("a.jpg", "2026-02-30T12:00:00Z"))},
        {"unclosed entry", page("<Contents><Key>a.jpg</Key>")},
        {"more keys than asked", page(contents("a.jpg") + contents("b.jpg") + contents("c.jpg"))},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The limit of 2 matters for the last case, which has three entries; the others hold at
        // most one, so it cannot be the reason they fail.
        EXPECT_FALSE(parse_list_page(c.xml, 2));
    }
}

TEST(ListObjectsTest, IsoTimes) {
    const auto base = system_clock::from_time_t(1797336000);
    EXPECT_EQ(parse_iso8601_utc("2026-12-15T12:00:00Z"), base);
    // The fraction is read by decimal place: .5 is 500 milliseconds, not 5.
    EXPECT_EQ(parse_iso8601_utc("2026-12-15T12:00:01.5Z"), base + std::chrono::milliseconds(1500));
    // In turn: nothing at all, a space for the T, month 13, hour 24, a dot without digits, and an
    // offset in place of Z.
    for (const char* bad :
         {"", "2026-12-15 12:00:00Z", "2026-13-01T00:00:00Z", "2026-12-15T24:00:00Z",
          "2026-12-15T12:00:00.Z", "2026-12-15T12:00:00+01:00"}) {
        EXPECT_FALSE(parse_iso8601_utc(bad)) << bad;
    }
}

PeerReply reply(int status, std::string body) {
    PeerReply out;
    out.status = status;
    out.body = std::move(body);
    return out;
}

// The credentials are dummies, but they make the client sign, which is what puts the authorization
// header on the requests.
Client client_for(const HttpPeer& peer) {
    LoadedConfig config;
    config.credentials = {"AKIDEXAMPLE", "secret", ""};
    return Client(*parse_endpoint(peer.url("")), config);
}

// A bucket served in pages of two keys; the token is the index of the next key.
PeerReply serve(const std::vector<std::string>& keys, const PeerRequest& request) {
    std::size_t from = 0;
    if (auto at = request.target.find("continuation-token="); at != std::string::npos) {
        // 19 is the length of "continuation-token=". std::stoul stops at the first non-digit, so
        // the & and the parameters after it do no harm.
        from = std::stoul(request.target.substr(at + 19));
    }
    std::string objects;
    for (std::size_t i = from; i < keys.size() && i < from + 2; ++i) {
        objects += contents(keys[i]);
    }
    // With five keys the tokens are 2, then 4; from 4 the sum 6 is past the end, so the token is
    // empty and the listing stops.
    const std::string token = from + 2 < keys.size() ? std::to_string(from + 2) : "";
    return reply(200, page(objects, token));
}

// A step has three outcomes: an error, an empty value at the end of the listing, or an object.
// Keys read before an error are still returned, and error is left alone on a normal end, so
// callers that reuse it clear it first.
std::vector<std::string> walk(BucketListing& listing, std::string& error) {
    std::vector<std::string> keys;
    for (;;) {
        auto next = listing.next();
        if (!next) {
            error = next.error().message;
            return keys;
        }
        if (!*next) {
            return keys;
        }
        keys.push_back((*next)->key);
    }
}

TEST(ListObjectsTest, AListingFollowsTheTokensPageByPage) {
    const std::vector<std::string> keys{"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"};
    HttpPeer peer([&keys](const PeerRequest& r) { return serve(keys, r); });
    auto client = client_for(peer);
    BucketListing listing(client, "photos", 2);
    std::string error;
    EXPECT_EQ(walk(listing, error), keys);
    EXPECT_EQ(error, "");
    EXPECT_EQ(listing.pages(), 3U);
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "/photos?list-type=2&max-keys=2");
    // The third request carries the token from the second reply, and the parameters stand in name
    // order.
    EXPECT_EQ(requests[2].target, "/photos?continuation-token=4&list-type=2&max-keys=2");
    EXPECT_TRUE(requests[0].header("authorization").has_value());
}

TEST(ListObjectsTest, AServerThatBreaksTheOrderOrRepeatsItsTokenFailsTheListing) {
    // The first page holds a and c, the second b, so the break lies between two pages and is found
    // only by remembering the last key. The two keys already handed out remain in the result.
    const std::vector<std::string> unordered{"a.jpg", "c.jpg", "b.jpg"};
    HttpPeer peer([&unordered](const PeerRequest& r) { return serve(unordered, r); });
    auto client = client_for(peer);
    BucketListing listing(client, "photos", 2);
    std::string error;
    EXPECT_EQ(walk(listing, error), (std::vector<std::string>{"a.jpg", "c.jpg"}));
    EXPECT_NE(error.find("out of order"), std::string::npos) << error;

    std::atomic<int> served{0};
    HttpPeer loop([&served](const PeerRequest&) {
        // The keys k0, k1 and so on keep rising, so the order check stays satisfied and the
        // repeated token is what must end the walk. Without that check this listing would never
        // finish.
        return reply(200, page(contents(fmt::format("k{}.jpg", served++)), "same"));
    });
    auto loop_client = client_for(loop);
    BucketListing endless(loop_client, "photos", 2);
    error.clear();
    walk(endless, error);
    EXPECT_NE(error.find("repeated"), std::string::npos) << error;

    HttpPeer refusing([](const PeerRequest&) {
        return reply(403, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
    });
    auto refused_client = client_for(refusing);
    BucketListing refused(refused_client, "photos");
    error.clear();
    walk(refused, error);
    // The code in the XML error body must reach the message, not just the HTTP status.
    EXPECT_NE(error.find("AccessDenied"), std::string::npos) << error;
}

} // namespace
