#include "service/cache/cache_budget.h"
#include "service/cache/cache_store.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/sizes.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_keys.h"

namespace {

namespace fs = std::filesystem;

// A cache file of `bytes`, last used at `used` seconds since 1970.
void put(const fs::path& path, std::size_t bytes, std::int64_t used) {
    testsupport::write_file(path, std::string(bytes, 'x'));
    const timespec times[2] = {{static_cast<time_t>(used), 0}, {static_cast<time_t>(used), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CacheBudgetTest, MaxSizeFromConfiguration) {
    struct Case {
        const char* value;
        std::uint64_t bytes;
    } const cases[] = {
        {"", 1024 * platform::kMiB},    {"10", 10 * platform::kMiB}, {"0", 0}, {"-3", 0},
        {"ten", 1024 * platform::kMiB}, {"99999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(
            testsupport::settings_with({{"proxy_cache_max_size", c.value}}).proxy_cache_max_bytes,
            c.bytes);
    }
}

// The least recently used go first, down to the target; links, other entries and files being
// written are neither counted nor removed.
TEST(CacheBudgetTest, TrimRemovesTheLeastRecentlyUsedDownToTheTarget) {
    testsupport::TempDir dir;
    const fs::path root = dir.path() / "tmp/_cache";
    service::CacheStore store(dir.path().string(), 0);
    put(root / "aa/bb/oldest", 300, 1000);
    put(root / "aa/cc/middle", 300, 2000);
    put(root / "dd/ee/newest", 300, 3000);
    put(root / "dd/ee/.newest.123.tmp", 5000, 10); // a write under way
    const fs::path outside = dir.path() / "outside";
    put(outside, 5000, 10);
    fs::create_symlink(outside, root / "dd/ee/link");

    auto under = service::trim_cache(store, 900, 100);
    EXPECT_EQ(under.files_removed, 0U);
    EXPECT_EQ(under.bytes_left, 900U);

    auto trimmed = service::trim_cache(store, 899, 600);
    EXPECT_EQ(trimmed.files_removed, 1U);
    EXPECT_EQ(trimmed.bytes_removed, 300U);
    EXPECT_EQ(trimmed.bytes_left, 600U);
    EXPECT_FALSE(fs::exists(root / "aa/bb/oldest"));
    EXPECT_TRUE(fs::exists(root / "aa/cc/middle"));

    auto all = service::trim_cache(store, 0, 0);
    EXPECT_EQ(all.files_removed, 2U);
    EXPECT_TRUE(fs::exists(root / "dd/ee/.newest.123.tmp"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(root / "dd/ee/link"));
}

// Writes count into a running total; passing the bound trims to 90% of it with one line, and
// the total is counted from the disk at the first write and after forget().
TEST(CacheBudgetTest, WritesPastTheBoundTrimOnceWithOneLine) {
    testsupport::LogLines log;
    testsupport::TempDir dir;
    const fs::path root = dir.path() / "tmp/_cache";
    service::CacheStore store(dir.path().string(), 0);
    const auto trim = [&](std::uint64_t limit, std::uint64_t target) {
        return service::trim_cache(store, limit, target);
    };
    service::CacheBudget budget(trim, 1000);
    put(root / "a/a/earlier", 400, 1000); // there before the process
    put(root / "a/b/first", 300, 2000);
    budget.written(300, 0);
    EXPECT_EQ(budget.total(), 700U) << "counted from the disk";
    put(root / "a/c/second", 200, 3000);
    budget.written(200, 0);
    EXPECT_EQ(budget.total(), 900U);
    EXPECT_EQ(log.count("Cache over proxy_cache_max_size"), 0U);

    put(root / "a/d/third", 250, 4000);
    budget.written(250, 0);
    EXPECT_FALSE(fs::exists(root / "a/a/earlier"));
    EXPECT_TRUE(fs::exists(root / "a/b/first")) << "down to 90% of the bound, no further";
    EXPECT_EQ(budget.total(), 750U);
    EXPECT_EQ(log.count("Cache over proxy_cache_max_size (0 MiB): removed 1 least recently used "
                        "files, 400 bytes; 750 bytes left"),
              1U);

    // A file replaced by one of another size counts the difference.
    put(root / "a/c/second", 100, 5000);
    budget.written(100, 200);
    EXPECT_EQ(budget.total(), 650U);
    // Removed by other hands: counted again at the next write.
    fs::remove(root / "a/d/third");
    budget.forget();
    put(root / "a/e/fourth", 50, 6000);
    budget.written(50, 0);
    EXPECT_EQ(budget.total(), 450U);

    // No bound: nothing counted, nothing removed.
    service::CacheBudget unbounded(trim, 0);
    put(root / "a/f/big", 5000, 7000);
    unbounded.written(5000, 0);
    EXPECT_EQ(unbounded.total(), 0U);
    EXPECT_TRUE(fs::exists(root / "a/f/big"));
}

} // namespace
