/*
 * Exercises file operations confined to a directory tree: opening, making directories, removing
 * and walking, each given the descriptor of the root and, apart from the walk, a path relative to
 * it. The fixture builds a root with links that point to a sibling directory. The tests then check
 * both the reported errors and the state of that sibling, since an operation that followed a link
 * would read, create or delete there.
 */
#include "platform/core/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// A tree with a link in place of a directory and one in place of a file, and a file outside it
// that the links lead to.
class BeneathTest : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root() / "aa/bb");
        testsupport::write_file(root() / "aa/bb/file", "inside");
        fs::create_directories(outside() / "bb");
        testsupport::write_file(outside() / "bb/file", "outside");
        testsupport::write_file(outside() / "file", "outside");
        fs::create_symlink(outside(), root() / "linked");
        fs::create_symlink(outside() / "file", root() / "aa/bb/link");
        // Opened once the tree exists; the tests then act through this descriptor and use path
        // names only to prepare and inspect.
        auto fd = platform::open_tree_root(root().string());
        ASSERT_TRUE(fd);
        root_fd_ = std::move(*fd);
    }
    fs::path root() const { return dir_.path() / "root"; }
    fs::path outside() const { return dir_.path() / "outside"; }

    testsupport::TempDir dir_;
    platform::UniqueFd root_fd_;
};

TEST_F(BeneathTest, OpensOnlyWhatLiesBelowWithoutALink) {
    using Open = platform::Result<platform::UniqueFd> (*)(int, std::string_view, int, mode_t,
                                                          std::string_view);
    // Errors tell the reasons apart: ELOOP for a link anywhere in the path, ENOTDIR for a file
    // used as a directory, EXDEV for a path refused by its form. "aa/../aa/bb/file" would end up
    // inside the root and still gives EXDEV, so ".." is refused wherever it leads.
    struct Case {
        const char* relative;
        int err; // 0: opened
    } const cases[] = {
        {"aa/bb/file", 0},           {"aa/bb/link", ELOOP}, // a link at the name
        {"linked/bb/file", ELOOP},                          // a link on the way
        {"linked/file", ELOOP},      {"aa/bb/file/x", ENOTDIR},
        {"aa/missing", ENOENT},      {"../outside/file", EXDEV}, // no way up
        {"aa/../aa/bb/file", EXDEV}, {"/etc/passwd", EXDEV},     // nor an absolute path
        {"aa//bb/file", EXDEV},      {"", EXDEV},
    };
    // openat2 where the kernel has it, and the component walk it falls back to.
    const Open ways[] = {&platform::open_beneath, &platform::open_beneath_walking};
    for (const Open open : ways) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(open == ways[0] ? "openat2: " : "walking: ") + c.relative);
            auto fd = open(root_fd_.get(), c.relative, O_RDONLY, 0, {});
            if (c.err == 0) {
                ASSERT_TRUE(fd) << fd.error().message;
                char buffer[16] = {};
                // "inside" is 6 bytes and "outside" is 7, so the count alone tells which file was
                // opened; the zeroed buffer keeps the text terminated.
                EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 6);
                EXPECT_STREQ(buffer, "inside");
            } else {
                ASSERT_FALSE(fd);
                EXPECT_TRUE(fd.error().is_errno(c.err)) << fd.error().message;
            }
        }
    }
}

TEST_F(BeneathTest, MakingDirectoriesReplacesALinkOnlyWhenAskedAndNothingElse) {
    auto refused = platform::make_dirs_beneath(root_fd_.get(), "linked/bb", false);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_errno(ELOOP)) << refused.error().message;
    EXPECT_TRUE(fs::is_symlink(root() / "linked"));

    std::string replaced;
    // With replacement allowed, the link "linked" gives way to a real directory and "bb" and "cc"
    // are made below it; the path of the replaced link is handed back through the last argument.
    auto made = platform::make_dirs_beneath(root_fd_.get(), "linked/bb/cc", true, &replaced);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(replaced, "linked");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(root() / "linked/bb/cc")));
    EXPECT_FALSE(fs::exists(outside() / "bb/cc")) << "nothing made through the link";
    EXPECT_EQ(testsupport::read_file(outside() / "bb/file"), "outside");

    // A file in the way is no link: it stays, and so do directories that are there.
    testsupport::write_file(root() / "aa/plain", "x");
    auto blocked = platform::make_dirs_beneath(root_fd_.get(), "aa/plain/cc", true);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().is_errno(ENOTDIR)) << blocked.error().message;
    EXPECT_EQ(testsupport::read_file(root() / "aa/plain"), "x");
    EXPECT_EQ(testsupport::read_file(root() / "aa/bb/file"), "inside");
}

TEST_F(BeneathTest, RemovalNeverReachesThroughALink) {
    EXPECT_FALSE(platform::unlink_beneath(root_fd_.get(), "linked/bb/file"));
    // Dereferencing the result separates the outcomes: a missing file is a success holding false,
    // a removed one holds true, whereas the link on the way above is an error.
    EXPECT_EQ(*platform::unlink_beneath(root_fd_.get(), "aa/missing/file"), false);
    EXPECT_EQ(*platform::unlink_beneath(root_fd_.get(), "aa/bb/link"), true) << "the link itself";
    EXPECT_EQ(testsupport::read_file(outside() / "file"), "outside");

    // A directory goes with what it holds; a link inside it goes as a link.
    fs::create_symlink(outside(), root() / "aa/bb/out");
    ASSERT_TRUE(platform::remove_at(root_fd_.get(), "aa"));
    EXPECT_FALSE(fs::exists(root() / "aa"));
    EXPECT_EQ(testsupport::read_file(outside() / "bb/file"), "outside");
    EXPECT_TRUE(platform::remove_at(root_fd_.get(), "never-there"));
}

TEST_F(BeneathTest, WalksInByteOrderWithoutEnteringLinks) {
    // Uppercase "B" (0x42) sorts before "bb" (0x62) in byte order, which a locale-aware order
    // could turn round.
    testsupport::write_file(root() / "aa/B", "x");
    std::vector<std::string> seen;
    EXPECT_TRUE(platform::walk_beneath(root_fd_.get(), [&](const platform::WalkEntry& entry) {
        seen.push_back(entry.relative);
        return platform::WalkStep::next;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"aa", "aa/B", "aa/bb", "aa/bb/file", "aa/bb/link",
                                              "linked"}));

    seen.clear();
    // A stopped walk returns false. Here "aa" is entered, "aa/B" is skipped, and stopping at
    // "aa/bb" leaves its files and "linked" unvisited.
    EXPECT_FALSE(platform::walk_beneath(root_fd_.get(), [&](const platform::WalkEntry& entry) {
        seen.push_back(entry.relative);
        if (entry.name == "bb") {
            return platform::WalkStep::stop;
        }
        return entry.name == "aa" ? platform::WalkStep::next : platform::WalkStep::skip;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"aa", "aa/B", "aa/bb"}));
}

} // namespace
