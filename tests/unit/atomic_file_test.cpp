/*
 * Exercises replacing a file's contents in one step, against real temporary directories. The tests
 * look at the content, the mode and the number of directory entries, because a leftover temporary
 * file would show up as an extra entry.
 */
#include "tool/atomic_file.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFileTest, ReplacesWholeWithTheUmaskMode) {
    testsupport::TempDir dir;
    const fs::path path = dir.path() / "file";
    // The umask is process-wide, so it is put back straight after the two writes; 0666 with 027
    // masked out gives the 0640 expected below.
    const mode_t old_mask = ::umask(027);
    ASSERT_TRUE(tool::replace_file_contents(path.string(), "first"));
    ASSERT_TRUE(tool::replace_file_contents(path.string(), "second, longer"));
    ::umask(old_mask);
    EXPECT_EQ(testsupport::read_file(path), "second, longer");
    EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions()), 0640U);
    EXPECT_EQ(entries(dir.path()), 1U);

    // A link at the name is replaced, not written through.
    const fs::path target = dir.path() / "target";
    testsupport::write_file(target, "keep");
    fs::remove(path);
    fs::create_symlink(target, path);
    ASSERT_TRUE(tool::replace_file_contents(path.string(), "new"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(testsupport::read_file(target), "keep");
}

TEST(AtomicFileTest, FailureLeavesNothingBehind) {
    testsupport::TempDir dir;
    // Renaming over a directory fails after the bytes are written.
    const fs::path occupied = dir.path() / "occupied";
    fs::create_directories(occupied / "inside");
    auto over_dir = tool::replace_file_contents(occupied.string(), "bytes");
    ASSERT_FALSE(over_dir);
    EXPECT_NE(over_dir.error().message.find(occupied.string()), std::string::npos);
    // The one entry is the occupied directory itself, so a temporary file left by the failed
    // rename would make two.
    EXPECT_EQ(entries(dir.path()), 1U);

    auto no_dir = tool::replace_file_contents((dir.path() / "missing/file").string(), "bytes");
    EXPECT_FALSE(no_dir);
}

} // namespace
