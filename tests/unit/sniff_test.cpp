/*
 * Checks the content type that sniff_content_type() derives from a body alone. One table pairs
 * opening bytes with the expected type, and a second test fixes how far into the body the function
 * looks.
 */
#include "platform/http_server/server.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::http::sniff_content_type;
using namespace std::string_literals;

TEST(SniffTest, IdentifiesBodiesByTheirFirstBytes) {
    struct Case {
        // An owning string, because many bodies contain zero bytes. The s suffix keeps the
        // literal's full length, where a plain literal would be cut at the first zero.
        std::string body;
        std::string type;
    };
    // In the last row the literal is split after \x18 because a hex escape takes in every hex
    // digit that follows, and the f of "ftyp" is one.
    const Case cases[] = {
        // Images.
        {"GIF87a..."s, "image/gif"},
        {"GIF89a\x01\x00"s, "image/gif"},
        {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
        {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"BM\x36\0\0\0"s, "image/bmp"},
        {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        // HTML needs a tag-terminating byte after the tag, case-insensitive, after blanks.
        {"<html><body>x</body></html>", "text/html; charset=utf-8"},
        {" \n\t<!DOCTYPE html>", "text/html; charset=utf-8"},
        {"<HtMl >", "text/html; charset=utf-8"},
        {"<p>hi", "text/html; charset=utf-8"},
        {"<!-- c -->", "text/html; charset=utf-8"},
        {"<htmlx>", "text/plain; charset=utf-8"},
        {"<html", "text/plain; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"%PDF-1.7\n", "application/pdf"},
        {"%!PS-Adobe-3.0", "application/postscript"},
        // Byte order marks (the patterns are four bytes long).
        {"\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
        {"\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
        {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        // Text or binary by the binary-data bytes.
        {R"({"Code":200,"Msg":"success","Data":"e30="})", "text/plain; charset=utf-8"},
        {"plain text\r\n\x1B[0m", "text/plain; charset=utf-8"},
        {"abc\x01"s, "application/octet-stream"},
        {"\0\0\0\0"s, "application/octet-stream"},
        {"\x1F\x8B\x08\0"s, "application/x-gzip"},
        {"PK\x03\x04"s, "application/zip"},
        {"\0\0\0\x18"
         "ftypmp42\0\0\0\0mp41isom"s,
         "video/mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(sniff_content_type(c.body), c.type);
    }
}

TEST(SniffTest, LooksOnlyAtTheFirst512Bytes) {
    // Here the zero byte is at index 512, just past the examined part, so the body counts as text.
    // In the next line it is at index 511, the last byte examined, and makes the body binary.
    EXPECT_EQ(sniff_content_type(std::string(512, 'a') + '\0'), "text/plain; charset=utf-8");
    EXPECT_EQ(sniff_content_type(std::string(511, 'a') + '\0'), "application/octet-stream");
}

} // namespace
