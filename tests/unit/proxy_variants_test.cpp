/*
 * Checks how the proxy settles on the variants of a picture, from the settings to the names of the
 * cached files. The first tests feed single configuration lines through the settings reader and
 * look at the values or error messages that come out. The others call the functions that use such
 * values: raising a width to an allowed one, choosing a format from the Accept header, rewriting
 * the URL for a width, and listing the cache files that belong to one URL. These build their
 * settings by hand and so do not depend on the parser.
 */
#include "service/proxy/proxy_variants.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/md5/md5.h"
#include "service/settings.h"

namespace {

using testing::HasSubstr;

// The settings read from one key's line: its errors, or the settings.
service::SettingsRead read(const std::string& key, const std::string& value) {
    // The value is pasted between the quotes without escaping, so a row must not contain a quote
    // itself.
    auto config = platform::config::Config::parse_text(key + " = \"" + value + "\"\n", ".");
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. After a failed parse the next line goes on with an empty configuration
    // instead of dereferencing the failed result.
    EXPECT_TRUE(config) << (config ? "" : config.error().message);
    return service::read_settings(config ? *config : platform::config::Config());
}

// An accepted list comes out trimmed, ascending and without duplicates: " 800 , 100,400,100 "
// gives 100, 400, 800. Widths run from 1 to 65500, and one bad item refuses the list. An empty
// value means no list, but an empty item between or after commas is an error.
TEST(ProxyVariantsTest, WidthListsParsedOrRefusedByName) {
    struct Case {
        const char* value;
        std::vector<std::int64_t> widths; // empty with `error`: refused
        const char* error;
    } const cases[] = {
        {"", {}, nullptr},
        {"100,200,400,800", {100, 200, 400, 800}, nullptr},
        {" 800 , 100,400,100 ", {100, 400, 800}, nullptr},
        {"1,65500", {1, 65500}, nullptr},
        {"100,,200", {}, "\"\" is not a width"},
        {"100,200,", {}, "\"\" is not a width"},
        {"0,100", {}, "\"0\" is not a width"},
        {"-100", {}, "\"-100\" is not a width"},
        {"65501", {}, "\"65501\" is not a width"},
        {"100px", {}, "\"100px\" is not a width"},
        {"100;200", {}, "\"100;200\" is not a width"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto got = read("proxy_widths", c.value);
        if (c.error == nullptr) {
            EXPECT_EQ(got.errors, std::vector<std::string>{});
            EXPECT_EQ(got.settings->proxy_variants.widths, c.widths);
        } else {
            ASSERT_EQ(got.errors.size(), 1U);
            EXPECT_THAT(got.errors[0], HasSubstr("proxy_widths"));
            EXPECT_THAT(got.errors[0], HasSubstr(c.error));
        }
    }
    // Each of the 65 widths is in range by itself, so it is the length of the list that gets
    // refused.
    std::string many;
    for (int width = 1; width <= 65; ++width) {
        many += std::to_string(width) + ",";
    }
    // The last comma has to go, since a trailing comma is an error of its own and would make the
    // check below pass for the wrong reason.
    many.pop_back();
    EXPECT_FALSE(read("proxy_widths", many).errors.empty());
}

TEST(ProxyVariantsTest, FormatsAndEncoderKeys) {
    // Names are matched without regard to case or surrounding blanks.
    const auto both = read("proxy_formats", "WebP, avif");
    EXPECT_EQ(both.errors, std::vector<std::string>{});
    EXPECT_TRUE(both.settings->proxy_variants.webp && both.settings->proxy_variants.avif);
    const auto unknown = read("proxy_formats", "webp,jxl");
    ASSERT_EQ(unknown.errors.size(), 1U);
    // The message quotes the whole value first and then the one name that was not recognised.
    EXPECT_THAT(unknown.errors[0], HasSubstr("proxy_formats = webp,jxl: \"jxl\""));

    // An empty value counts as unset and gives the default 80. The other two encoder keys are
    // missing from this configuration and show their defaults as well.
    const auto defaults = read("proxy_webp_quality", "");
    EXPECT_EQ(defaults.errors, std::vector<std::string>{});
    EXPECT_EQ(defaults.settings->proxy_encoder.webp_quality, 80);
    EXPECT_EQ(defaults.settings->proxy_encoder.avif_quality, 50);
    EXPECT_EQ(defaults.settings->proxy_encoder.avif_effort, 4);
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    } const cases[] = {
        {"proxy_webp_quality", "1", true},  {"proxy_webp_quality", "100", true},
        {"proxy_webp_quality", "0", false}, {"proxy_avif_quality", "101", false},
        {"proxy_avif_effort", "0", true},   {"proxy_avif_effort", "9", true},
        {"proxy_avif_effort", "10", false}, {"proxy_avif_effort", "fast", false},
    };
    // The rows mark the limits: quality starts at 1 and ends at 100, while effort starts at 0 and
    // ends at 9. A word in place of a number is an error, not a fallback to the default.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        const auto got = read(c.key, c.value);
        EXPECT_EQ(got.errors.empty(), c.ok);
        if (!got.errors.empty()) {
            EXPECT_THAT(got.errors[0], HasSubstr(c.key));
        }
    }
}

// The result is the smallest listed width that is not below the one asked, so 101 becomes 200.
// Above the largest entry there is nothing to raise to, and 401 comes down to 400.
TEST(ProxyVariantsTest, WidthsRaisedToTheNextAllowed) {
    // In ascending order, as the settings reader leaves its lists.
    const std::vector<std::int64_t> widths = {100, 200, 400};
    struct Case {
        std::int64_t asked;
        std::int64_t made;
    } const cases[] = {
        {1, 100},
        {99, 100},
        {100, 100},
        {101, 200},
        {200, 200},
        {399, 400},
        {400, 400},
        {401, 400},
        {100000, 400},
        // No resize asked: nothing to raise.
        {0, 0},
        {-5, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(service::allowed_width(widths, c.asked), c.made);
        // Without a list there is no restriction, and the width asked is the width made.
        EXPECT_EQ(service::allowed_width({}, c.asked), c.asked);
    }
}

TEST(ProxyVariantsTest, AvifBeforeWebpEachOnlyWhenEnabledAndNamed) {
    using service::ProxyFormat;
    struct Case {
        bool webp;
        bool avif;
        const char* accept; // nullptr: no Accept
        ProxyFormat format;
    } const cases[] = {
        {true, true, nullptr, ProxyFormat::own},
        {true, true, "image/avif,image/webp", ProxyFormat::avif},
        {true, true, "image/webp,image/avif;q=0.1", ProxyFormat::avif},
        {true, true, "image/avif;q=0,image/webp", ProxyFormat::webp},
        {false, true, "image/webp", ProxyFormat::own},
        {true, false, "image/avif,image/webp", ProxyFormat::webp},
        {false, false, "image/avif,image/webp", ProxyFormat::own},
        {true, true, "*/*", ProxyFormat::own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept != nullptr ? c.accept : "(none)");
        service::ProxyVariantSettings settings;
        settings.webp = c.webp;
        settings.avif = c.avif;
        platform::http::Headers headers;
        if (c.accept != nullptr) {
            headers.add("Accept", c.accept);
        }
        EXPECT_EQ(service::negotiated_format(settings, headers), c.format);
    }
}

// Only the value of the first matching field is replaced. The name is compared after
// percent-decoding but keeps its spelling, so "%5Fact=w%5F150" becomes "%5Fact=w_200". Other
// fields, a second _act included, stay as they are, and a URL without the field is returned
// unchanged rather than given one.
TEST(ProxyVariantsTest, WidthVariantUrlSetsTheFirstActionField) {
    struct Case {
        const char* url;
        const char* variant;
    } const cases[] = {
        {"http://u/img/a.jpg?_act=w_150", "http://u/img/a.jpg?_act=w_200"},
        {"http://u/img/a.jpg?_act=150", "http://u/img/a.jpg?_act=w_200"},
        {"http://u/img/a.jpg?v=2&_act=x_150_y&_act=w_9",
         "http://u/img/a.jpg?v=2&_act=w_200&_act=w_9"},
        {"http://u/img/a.jpg?%5Fact=w%5F150", "http://u/img/a.jpg?%5Fact=w_200"},
        {"http://u/img/a.jpg?_action=w_150", "http://u/img/a.jpg?_action=w_150"},
        {"http://u/img/a.jpg", "http://u/img/a.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(service::width_variant_url(c.url, "_act", 200), c.variant);
    }
}

// Unlike the rewriting above, this drops the whole query and writes the action anew, so requests
// that differ only in extra fields share one URL. The width argument decides, not the one in the
// URL, and 0 leaves just the path.
TEST(ProxyVariantsTest, CanonicalVariantUrlIsThePathAndTheActionAlone) {
    struct Case {
        const char* url;
        std::int64_t width;
        const char* canonical;
    } const cases[] = {
        {"http://u/img/a.jpg?_act=w_150&n=1", 200, "http://u/img/a.jpg?_act=w_200"},
        {"http://u/img/a.jpg?n=1&%5Fact=150&_act=9", 200, "http://u/img/a.jpg?_act=w_200"},
        {"http://u/img/a.jpg?n=1", 0, "http://u/img/a.jpg"},
        {"http://u/img/a.jpg", 100, "http://u/img/a.jpg?_act=w_100"},
        {"http://u/img/a.jpg?", 0, "http://u/img/a.jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(service::canonical_variant_url(c.url, "_act", c.width), c.canonical);
    }
    EXPECT_EQ(service::canonical_still_url("http://u/v.mp4?x=1&_act=videopic", "_act"),
              "http://u/v.mp4?_act=videopic");
}

// The expected list is compared in order: for each width the own format and then AVIF, then the
// still, then the bare URL. Two widths with two formats and the last two make six files.
TEST(ProxyVariantsTest, VariantFilesNameEveryWidthFormatTheStillAndTheBareUrl) {
    // Rebuilds the cache layout independently of the code under test: the MD5 of the URL in hex,
    // filed under its first two and next two digits, with the suffix at the end.
    auto file = [](const std::string& url, const std::string& suffix) {
        const std::string key = platform::md5::md5_hex(url);
        return key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key + suffix;
    };
    // WebP is left at its default, and the list expected below has no ".webp" files.
    service::ProxyVariantSettings settings;
    settings.widths = {100, 200};
    settings.avif = true;
    const std::string url = "http://u/img/b/k.jpg";
    EXPECT_EQ(
        service::proxy_variant_files(url, "_act", settings),
        (std::vector<std::string>{file(url + "?_act=w_100", ""), file(url + "?_act=w_100", ".avif"),
                                  file(url + "?_act=w_200", ""), file(url + "?_act=w_200", ".avif"),
                                  file(url + "?_act=videopic", ".jpg"), file(url, "")}));
}

} // namespace
