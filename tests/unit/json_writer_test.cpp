/*
 * Compares the JSON writer's output with exact expected text, from single strings up to nested
 * containers, and the base64 encoder's output with known vectors. String cases go through
 * quoted(), which gives the appending function a fresh buffer each time. The container test chains
 * calls on one Writer, where a key must be followed by its value and each begin needs its matching
 * end.
 */
#include "platform/json_writer/writer.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/json_writer/base64.h"

namespace platform::json {
namespace {

std::string quoted(std::string_view text) {
    std::string out;
    append_quoted(out, text);
    return out;
}

TEST(JsonWriterTest, EscapesTextValues) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // The control-character case passes an explicit length because its first byte is NUL, which
    // would otherwise end the text. The characters <, > and & are escaped so the output can sit
    // inside HTML, and U+2028 and U+2029 because older JavaScript treats them as line ends. Byte
    // 0x7f and valid multi-byte text pass through.
    const Case kCases[] = {
        {"", R"("")"},
        {"plain text / 123", R"("plain text / 123")"},
        {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        // Other controls get the \u form even where a short escape exists.
        {std::string_view("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
        {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
        // Neighbours of U+2028/9 stay as they are.
        {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
        {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(quoted(c.in), c.want);
    }
}

TEST(JsonWriterTest, WritesEachInvalidUtf8ByteAsReplacement) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    const Case kCases[] = {
        {"a\xff"
         "b",
         R"("a\ufffdb")"},
        {"\x80", R"("\ufffd")"},                               // stray continuation byte
        {"\xc0\x80", R"("\ufffd\ufffd")"},                     // overlong NUL
        {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},           // overlong '/'
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},           // encoded surrogate
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}, // beyond U+10FFFF
        {"\xf5\x80", R"("\ufffd\ufffd")"},
        {"\xe2\x82"
         "x",
         R"("\ufffd\ufffdx")"},                      // truncated sequence
        {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"}, // truncated at the end
        {"\xe2\x82\xac\xff", "\"\xe2\x82\xac\\ufffd\""},
    };
    for (const Case& c : kCases) {
        // These inputs are not valid UTF-8, so they are printed in escaped form to keep the trace
        // readable.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        EXPECT_EQ(quoted(c.in), c.want);
    }
}

TEST(JsonWriterTest, PlacesCommasAndColonsInNestedContainers) {
    Writer w;
    w.begin_object();
    w.key("a").begin_array().int64(1).string("x").null().boolean(true).boolean(false);
    w.begin_object().end_object().begin_array().end_array().end_array();
    w.key("b").begin_object().key("c").begin_array().end_array().end_object();
    // The magnitude of INT64_MIN does not fit in int64_t, so code that negates before printing
    // would overflow here.
    w.key("min").int64(INT64_MIN);
    // Raw text goes in as it stands, without quotes, but still takes part in the comma placement
    // around it.
    w.key("raw").raw(R"({"k":[1,2]})");
    w.key("bytes").bytes("hi");
    w.key("<k>").string("");
    w.end_object();
    EXPECT_EQ(w.str(), R"({"a":[1,"x",null,true,false,{},[]],"b":{"c":[]},)"
                       R"("min":-9223372036854775808,"raw":{"k":[1,2]},"bytes":"aGk=",)"
                       R"("\u003ck\u003e":""})");
}

TEST(JsonWriterTest, TopLevelScalarAndArray) {
    EXPECT_EQ(Writer().string("x").str(), R"("x")");
    EXPECT_EQ(Writer().begin_array().int64(0).int64(-7).end_array().str(), "[0,-7]");
}

TEST(JsonWriterTest, Base64MatchesRfc4648Vectors) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // The lengths cover all three remainders modulo 3, so two, one and no padding signs. The last
    // input reaches both + and /, which differ in the URL-safe alphabet.
    const Case kCases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string_view("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(base64_encode(c.in), c.want);
    }
}

TEST(JsonWriterTest, Base64OfLargeInputHasNoBreaksOrGaps) {
    // Just over the 3 MiB the encoder takes per call, so the output joins two calls.
    constexpr std::size_t kGroups = (std::size_t{1} << 20) + 1;
    std::string in;
    std::string want;
    in.reserve(kGroups * 3 + 1);
    want.reserve(kGroups * 4 + 4);
    for (std::size_t i = 0; i < kGroups; ++i) {
        in += "foo";
        want += "Zm9v";
    }
    in += "f";
    want += "Zg==";
    EXPECT_EQ(base64_encode(in), want);
}

} // namespace
} // namespace platform::json
