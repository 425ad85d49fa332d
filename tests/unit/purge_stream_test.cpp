/*
 * Checks the messages that tell which cache files to purge, and the file that remembers a position
 * in their stream. A message is a label line followed by one cache file name per line;
 * purge_messages splits a long list over several messages and parse_purge_message reads one back.
 * The sequence number is written and read through a small file whose unusable contents count as
 * zero.
 */
#include "service/intake/purge_stream.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

// A valid name: a key of 32 hex digits under directories that repeat its first four, here "3f" and
// "a9".
const std::string kFile = "3f/a9/3fa9" + std::string(28, '0');

TEST(PurgeStream, MessagesCarryTheLabelAndSplitLongListsBelowTheLimit) {
    std::vector<std::string> files;
    for (int i = 0; i < 2000; ++i) {
        files.push_back(kFile + (i % 2 == 0 ? "" : ".webp"));
    }
    // The label takes up the first line, so its line break must become a space; otherwise "b.jpg"
    // would be read as a file name.
    const auto messages = service::purge_messages("photos/a\nb.jpg", files);
    ASSERT_GT(messages.size(), 1U);
    std::size_t read_back = 0;
    for (const auto& message : messages) {
        // The limit is not exact: a message may run over it by up to 64 bytes here.
        EXPECT_LE(message.size(), service::kPurgeMessageLimit + 64);
        auto parsed = service::parse_purge_message(message);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->label, "photos/a b.jpg");
        read_back += parsed->files.size();
    }
    EXPECT_EQ(read_back, files.size());
    // With no files there is no message at all, not one holding just a label.
    EXPECT_TRUE(service::purge_messages("nothing", {}).empty());
}

// What is read from the stream decides which files go: only names of the cache's layout.
TEST(PurgeStream, ALineThatIsNotACacheFileRefusesTheMessage) {
    struct Case {
        std::string line;
        bool accepted;
    } const cases[] = {
        {kFile, true},
        {kFile + ".jpg", true},
        {kFile + ".avif", true},
        {"", true}, // blank lines are skipped
        {"../../etc/passwd", false},
        {kFile + "/../x", false},
        {kFile + ".", false},
        {kFile + ".JPG", false},
        {"3f/a9/" + std::string(32, '0'), false}, // not the key's own directory
        {"/" + kFile, false},
        {kFile.substr(0, kFile.size() - 1), false},
        {"3F/A9/3FA9" + std::string(28, '0'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A valid name comes before the row's line, so a refusal shows that one bad line rejects
        // the good ones with it.
        auto parsed = service::parse_purge_message("label\n" + kFile + "\n" + c.line + "\n");
        EXPECT_EQ(parsed.has_value(), c.accepted);
    }
    // A lone name without a line end has no label line before it and is refused.
    EXPECT_FALSE(service::parse_purge_message(kFile));
}

TEST(PurgeStream, TheSequenceFileReadsAsZeroUnlessItHoldsAPositiveNumber) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "purge_sequence").string();
    // The file does not exist yet, which reads as zero and not as an error.
    EXPECT_EQ(service::read_purge_sequence(path), 0U);
    ASSERT_TRUE(service::write_purge_sequence(path, 4711));
    EXPECT_EQ(service::read_purge_sequence(path), 4711U);
    // The hundred digits are a number but overflow 64 bits, and read as zero like the text, the
    // negative number and the empty file.
    for (const std::string& text :
         {std::string("abc\n"), std::string("-3\n"), std::string(), std::string(100, '1')}) {
        SCOPED_TRACE(text);
        testsupport::write_file(path, text);
        EXPECT_EQ(service::read_purge_sequence(path), 0U);
    }
}

} // namespace
