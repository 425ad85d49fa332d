/*
 * Checks the path and file helpers of the tool namespace. The path tests compare strings, apart
 * from one look at the running test program's own directory, while the file tests work inside a
 * temporary directory and confirm the effect on disk.
 */
#include "tool/util.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/process.h"

namespace {

using testsupport::TempDir;

TEST(ToolTest, RootPathKeepsEverythingUpToTheLastSlash) {
    struct Case {
        const char* exe;
        const char* root;
    } const cases[] = {
        {"/tools/box/glimmerbox", "/tools/box/"}, // "box" shares every letter with the name
        {"/a b/x", "/a b/"},
        {"/glimmerbox", "/"},
        {"glimmerbox", ""},
        {"/srv/svc.d/glimmerbox", "/srv/svc.d/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(tool::root_path_of(c.exe), c.root);
    }
    // The root ends in a slash, so a file name can be appended directly. This also requires the
    // test program to be named glimmerbox_tests and to lie in that directory.
    std::string root = tool::GetRootPath();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(root.back(), '/');
    EXPECT_TRUE(std::filesystem::exists(root + "glimmerbox_tests"));
}

TEST(ToolTest, JoinPathCleans) {
    EXPECT_EQ(tool::join_path("/srv/", "logs"), "/srv/logs");
    EXPECT_EQ(tool::join_path("/srv", "tmp/./queue/"), "/srv/tmp/queue");
    // The ".." removes "a" after the double slash has been collapsed. In the next case an empty
    // base must leave the path relative, not turn it into "/logs".
    EXPECT_EQ(tool::join_path("/srv//a/", "../b"), "/srv/b");
    EXPECT_EQ(tool::join_path("", "logs"), "logs");
}

TEST(ToolTest, CheckDirCreatesParentsAndRefusesAFile) {
    TempDir tmp;
    std::string deep = (tmp.path() / "a/b/c").string();
    ASSERT_TRUE(tool::CheckDir(deep));
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    EXPECT_TRUE(tool::CheckDir(deep)); // existing directory: nothing changes

    std::string file = (tmp.path() / "plain").string();
    ASSERT_TRUE(tool::PutFileContents(file, "x"));
    EXPECT_FALSE(tool::CheckDir(file));
    // A plain file cannot be a parent, so creation has to fail here too.
    EXPECT_FALSE(tool::CheckDir(file + "/below"));
}

TEST(ToolTest, FileExistsAndContents) {
    TempDir tmp;
    std::string file = (tmp.path() / "f").string();
    EXPECT_EQ(tool::FileExists(file), false);
    EXPECT_EQ(tool::FileExists(tmp.path().string()), true);

    ASSERT_TRUE(tool::PutFileContents(file, "a much longer first content"));
    // Shorter than the first content, so leftover bytes would show that the file was not
    // truncated. The explicit length 5 keeps the zero byte and the "x" after it; without it the
    // string would end at "new".
    ASSERT_TRUE(tool::PutFileContents(file, std::string("new\0x", 5)));
    EXPECT_EQ(tool::GetFileContents(file), std::string("new\0x", 5));
    EXPECT_EQ(tool::FileExists(file), true);

    auto missing = tool::GetFileContents((tmp.path() / "missing").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0002, 0u) << "never world-writable";
}

} // namespace
