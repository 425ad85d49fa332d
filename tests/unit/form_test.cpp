/*
 * Feeds URL-encoded text, multipart bodies and whole requests to the form parsers and compares the
 * resulting name and value pairs as ordered lists, so a lost duplicate or a changed order fails.
 * The multipart sample kMultipart goes straight to the parser in one test and travels as a request
 * body in another, so an edit to it changes what both expect. A last test splits a header value
 * into its main word and its parameters.
 */
#include "platform/http_server/form_parser.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::http::FormValues;
using platform::http::Request;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(FormTest, ParsesUrlEncodedText) {
    struct Case {
        std::string text;
        Pairs values;
    };
    // Repeated names stay separate pairs in their order. An empty segment between two ampersands
    // gives no pair, while "=v" gives one with an empty name. A bad escape or a raw semicolon
    // drops just its own pair, so ok=1 after them survives.
    const Case cases[] = {
        {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
        {"q=a+b%20c%2B", {{"q", "a b c+"}}},
        {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
        {"bad=%zz&semi=a;b&ok=1", {{"ok", "1"}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FormValues form;
        platform::http::parse_urlencoded(c.text, form);
        EXPECT_EQ(form.values(), c.values);
    }
}

// The last part spells its header name in lower case and has a CRLF inside its value, so a parser
// may strip just the CRLF directly before the delimiter.
const std::string kMultipart =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"_act\"\r\n"
    "\r\n"
    "w_120\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file content\r\n"
    "--XyZ\r\n"
    "content-disposition: form-data; name=\"multi\"\r\n"
    "\r\n"
    "line1\r\nline2\r\n"
    "--XyZ--\r\n";

TEST(FormTest, ParsesMultipartFieldsButNotFiles) {
    FormValues form;
    EXPECT_TRUE(platform::http::parse_multipart(kMultipart, "XyZ", form));
    EXPECT_EQ(form.values(), (Pairs{{"_act", "w_120"}, {"multi", "line1\r\nline2"}}));

    FormValues broken;
    EXPECT_FALSE(platform::http::parse_multipart("--XyZ\r\nno end", "XyZ", broken));
    EXPECT_FALSE(platform::http::parse_multipart(kMultipart, "", broken));
}

TEST(FormTest, RequestFormOrderAndBodyUse) {
    struct Case {
        std::string method;
        std::string content_type;
        std::string body;
        Pairs values;
        std::string body_after;
    };
    // The boundary is quoted here, so the quotes have to come off before it matches the bare XyZ
    // in the body.
    const std::string multipart_type = "multipart/form-data; boundary=\"XyZ\"";
    const Case cases[] = {
        // URL-encoded body values come before the query's.
        {"POST",
         "application/x-www-form-urlencoded",
         "_act=videopic",
         {{"_act", "videopic"}, {"_act", "w_100"}},
         ""},
        {"PATCH",
         "Application/X-WWW-Form-Urlencoded; charset=utf-8",
         "a=1",
         {{"a", "1"}, {"_act", "w_100"}},
         ""},
        // Other methods keep a URL-encoded body as it is.
        {"DELETE", "application/x-www-form-urlencoded", "a=1", {{"_act", "w_100"}}, "a=1"},
        {"GET", "application/x-www-form-urlencoded", "a=1", {{"_act", "w_100"}}, "a=1"},
        // Multipart values come after the query's, for any method but GET and HEAD.
        {"DELETE",
         multipart_type,
         kMultipart,
         {{"_act", "w_100"}, {"_act", "w_120"}, {"multi", "line1\r\nline2"}},
         ""},
        {"GET", multipart_type, kMultipart, {{"_act", "w_100"}}, kMultipart},
        // A broken multipart body is used up all the same.
        {"POST", "multipart/form-data", "junk", {{"_act", "w_100"}}, ""},
        {"POST", "application/json", "{}", {{"_act", "w_100"}}, "{}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.content_type);
        Request request;
        request.method = c.method;
        // The same query for every case: the place of w_100 among the expected values shows
        // whether the body's values went in before or after it.
        request.raw_query = "_act=w_100";
        request.headers.add("content-type", c.content_type);
        request.body = c.body;
        platform::http::parse_request_form(request);
        EXPECT_EQ(request.form.values(), c.values);
        EXPECT_EQ(request.body, c.body_after);
    }
}

TEST(FormTest, HeaderValueParameters) {
    auto v = platform::http::parse_header_value(
        R"(Form-Data; name="a \"b\""; filename=x.txt; empty="";novalue)");
    EXPECT_EQ(v.value, "form-data");
    EXPECT_EQ(v.params["name"], "a \"b\"");
    EXPECT_EQ(v.params["filename"], "x.txt");
    EXPECT_EQ(v.params["empty"], "");
    // Asked with count, because operator[] would insert the absent key with an empty value and
    // make it look like empty="".
    EXPECT_EQ(v.params.count("novalue"), 0u);
}

} // namespace
