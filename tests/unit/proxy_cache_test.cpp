/*
 * Checks the on-disk picture cache: the lifetime setting, the freshness rule, looking up and
 * writing files, and the bounded memory table of recent files. The lookup tests share a temporary
 * directory, a store on it and a clock fixed at 1'700'000'000, so a file gets its age from its
 * modification time and no test has to wait. Control mostly runs in a circle: a lookup gives a
 * path and a relative name, the test plants an entry at the path or hands the name to the store's
 * write, and a second lookup shows what became of it.
 */
#include "service/cache/cache_store.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "platform/md5/md5.h"
#include "service/cache/cache_budget.h"
#include "service/cache/hot_files.h"
#include "service/settings.h"
#include "support/log_lines.h"
#include "support/process.h"
#include "support/settings_keys.h"
#include "support/test_clock.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testsupport::TestClock;

constexpr std::int64_t kDay = 86400;

// Sets the access and the modification time alike, in that order in the array. The flag 0 makes
// the call follow links, so use it on plain files. A failed ASSERT returns from this helper alone:
// the calling test is marked failed but runs on.
void set_mtime(const fs::path& path, std::int64_t seconds_since_epoch, long nanos = 0) {
    const timespec times[2] = {{static_cast<time_t>(seconds_since_epoch), nanos},
                               {static_cast<time_t>(seconds_since_epoch), nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The last text has 80 characters, more than one 64-byte MD5 block, so it checks that state is
// carried from block to block; the other texts fit one block with their padding.
TEST(Md5Test, RfcVectors) {
    struct Case {
        const char* text;
        const char* digest;
    } const cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::md5::md5_hex(c.text), c.digest);
    }
}

TEST(ProxyCacheTest, LifetimeFromConfiguration) {
    // Text that is not a whole number, a leading space included, and negative numbers all come out
    // as 0, the value that turns the cache off. A leading plus sign is accepted.
    struct Case {
        const char* value;
        std::int64_t days;
    } const cases[] = {{"7", 7}, {"0", 0}, {"-3", 0}, {"abc", 0}, {"", 0}, {" 7", 0}, {"+2", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(testsupport::settings_with({{"proxy_cache_times", c.value}}).proxy_cache_times,
                  c.days);
    }
}

TEST(ProxyCacheTest, FreshnessIsInclusiveInWholeSeconds) {
    // A file is fresh while its age is at most days * 86400 seconds: for 7 days, 604800 is still
    // fresh and 604801 is not. The largest lifetime guards the arithmetic, because that many days
    // times 86400 does not fit in 64 signed bits.
    struct Case {
        std::int64_t age;
        std::int64_t days;
        bool fresh;
    } const cases[] = {
        {0, 1, true},
        {7 * kDay, 7, true},
        {7 * kDay + 1, 7, false},
        {-5, 1, true}, // modified in the future
        {kDay, std::numeric_limits<std::int64_t>::max(), true},
    };
    const std::int64_t now = 1'700'000'000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.age);
        EXPECT_EQ(service::cache_fresh(now, now - c.age, c.days), c.fresh);
    }
}

// Member order matters: store_ is built from root(), which reads dir_, so dir_ has to be declared
// first. It is then also destroyed after the store.
class ProxyCacheLookupTest : public testing::Test {
protected:
    std::string root() const { return dir_.path().string() + "/"; }
    // A lookup's hit, path or failure side by side.
    struct Looked {
        std::optional<std::string> data;
        std::string path;
        std::string relative;
        std::optional<platform::Error> error;
    };
    // Flattens the three outcomes so a test can check them without unpacking. A hit has data and a
    // path, a miss has a path but no data, and a failure has the error with both names empty. With
    // the cache off, data, path and error are all unset.
    Looked lookup(const std::string& url, const std::string& suffix = "", std::int64_t days = 7) {
        auto found = store_.lookup(days, url, suffix, std::size_t{1} << 30, clock_);
        if (!found) {
            return {std::nullopt, {}, {}, found.error()};
        }
        return {std::move(found->data), std::move(found->path), std::move(found->relative),
                std::nullopt};
    }
    fs::path cache_root() const { return dir_.path() / "tmp/_cache"; }

    testsupport::TempDir dir_;
    // The second argument is the cache's byte limit, the place proxy_fetch_test fills from
    // proxy_cache_max_bytes. With 0 the files written in these tests stay where they are.
    service::CacheStore store_{root(), 0};
    TestClock clock_{std::chrono::system_clock::time_point(seconds(1'700'000'000))};
};

// A lifetime of zero or less is not an error. The caller sees it by the empty path, which gives it
// nowhere to write a reply.
TEST_F(ProxyCacheLookupTest, OffLeavesTheDiskAlone) {
    for (std::int64_t days : {0, -3}) {
        SCOPED_TRACE(days);
        const auto result = lookup("http://up/a.jpg", "", days);
        EXPECT_FALSE(result.data);
        EXPECT_TRUE(result.path.empty());
        EXPECT_FALSE(result.error);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "tmp"));
}

TEST_F(ProxyCacheLookupTest, LayoutByKeyAndSuffix) {
    const std::string url = "http://up/img/a.jpg?_act=w_200";
    // The key is the MD5 of the whole URL, query included, in 32 hex digits. Its first two pairs
    // name the directories: a key starting 9001 lies in 90/01 under its full name.
    const std::string key = platform::md5::md5_hex(url);
    const fs::path dir = cache_root() / key.substr(0, 2) / key.substr(2, 2);

    const auto picture = lookup(url);
    EXPECT_EQ(picture.path, (dir / key).string());
    EXPECT_FALSE(picture.data);
    EXPECT_FALSE(picture.error);
    EXPECT_FALSE(fs::exists(cache_root())) << "a miss makes no directory";
    EXPECT_EQ(picture.relative, key.substr(0, 2) + "/" + key.substr(2, 2) + "/" + key);
    ASSERT_TRUE(store_.write(picture.relative, "bytes"));
    EXPECT_TRUE(fs::is_regular_file(dir / key)) << "the writer makes the directories it needs";
    // The suffix is put behind the key and is not hashed, so variants of one URL share a directory
    // and differ in file name.
    EXPECT_EQ(lookup(url, ".jpg").path, (dir / (key + ".jpg")).string());
    // The same picture asked for with another width has another query, hence another key; without
    // that, one size would be served for the other.
    EXPECT_NE(lookup("http://up/img/a.jpg?_act=w_100").path, picture.path);
}

TEST_F(ProxyCacheLookupTest, FreshEdgeStaleAndEmptyHits) {
    testsupport::LogLines log;
    const std::string url = "http://up/a.png";
    const std::string path = lookup(url).path;
    const std::int64_t now = 1'700'000'000;

    // The miss above made no directory, so write_file has to create the parents as well.
    testsupport::write_file(path, "cached bytes");
    set_mtime(path, now - 7 * kDay, 999'999'999); // fractions do not count
    auto hit = lookup(url);
    ASSERT_TRUE(hit.data);
    EXPECT_EQ(*hit.data, "cached bytes");
    EXPECT_EQ(hit.path, path);
    EXPECT_EQ(log.messages().back(), "hit cache file:" + fs::path(path).parent_path().string());

    // One second past the edge: the age is now 604801 seconds against the 604800 that 7 days
    // allow.
    set_mtime(path, now - 7 * kDay - 1);
    auto stale = lookup(url);
    EXPECT_FALSE(stale.data);
    EXPECT_EQ(stale.path, path);
    EXPECT_TRUE(fs::exists(path)) << "a stale file is left for the writer";

    // An empty file is a hit holding an empty string, not a miss, so callers must test the
    // optional and not the length of the data.
    testsupport::write_file(path, "");
    set_mtime(path, now);
    auto empty = lookup(url);
    ASSERT_TRUE(empty.data);
    EXPECT_EQ(*empty.data, "");
}

TEST_F(ProxyCacheLookupTest, FailuresGiveNoPath) {
    testsupport::LogLines log;
    // The file state fails for another reason than absence: a name too long (in a directory
    // that is there, or the missing directory is what the look reports).
    fs::create_directories(fs::path(lookup("http://up/a").path).parent_path());
    // The 32 digits of the key and 300 more make a name of 332 bytes, over the 255 that common
    // file systems allow for one name.
    auto state = lookup("http://up/a", std::string(300, 'x'));
    EXPECT_TRUE(state.error);
    EXPECT_TRUE(state.path.empty());
    EXPECT_EQ(log.count("Mkdir error:"), 0U);

    // The cache directory cannot be made, a file stands where it goes: a miss, and the write
    // fails with the line that says so.
    fs::remove_all(cache_root());
    testsupport::write_file(cache_root(), "in the way");
    auto mkdir = lookup("http://up/a");
    EXPECT_FALSE(mkdir.error);
    ASSERT_FALSE(mkdir.path.empty());
    EXPECT_FALSE(store_.write(mkdir.relative, "bytes"));
    EXPECT_EQ(log.count("Mkdir error:"), 1U);
}

// Only a regular file is ever read: a link (to a file outside the cache, a device, anything), a
// directory, a FIFO or a socket at a cache file's name is a miss, removed, and the next write
// takes its place. Nothing a link points to is read or touched.
TEST_F(ProxyCacheLookupTest, ForeignEntriesAreMissesAndReplaced) {
    testsupport::LogLines log;
    const fs::path outside = dir_.path() / "secret";
    testsupport::write_file(outside, "not for the client");
    // Each case makes one kind of entry at the path where the cache expects its file. It is called
    // twice per case: once before a lookup, once before a write.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    } const cases[] = {
        {"link to a file", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
        {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("/nonexistent/x", p); }},
        {"directory",
         [](const fs::path& p) {
             // The directory is given contents, so a plain rmdir would fail and the removal has to
             // go down into it.
             fs::create_directories(p / "inner");
             testsupport::write_file(p / "inner/file", "x");
         }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"socket",
         [](const fs::path& p) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const std::string text = p.string();
             // The comparison is strict because sun_path also needs a terminating zero, which the
             // zeroed address supplies after the copied text.
             ASSERT_LT(text.size(), sizeof address.sun_path);
             std::copy(text.begin(), text.end(), address.sun_path);
             // Binding creates the entry on disk, and it stays there when the descriptor is
             // closed.
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = std::string("http://up/") + c.name;
        const fs::path path = lookup(url).path;
        fs::create_directories(path.parent_path());
        c.make(path);

        auto first = lookup(url);
        EXPECT_FALSE(first.data);
        EXPECT_FALSE(first.error);
        EXPECT_EQ(first.path, path.string());
        // symlink_status looks at the entry itself. A plain exists would follow a link and report
        // a dangling one as gone even if it were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "removed";
        ASSERT_TRUE(store_.write(first.relative, "fresh picture"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        auto second = lookup(url);
        ASSERT_TRUE(second.data);
        EXPECT_EQ(*second.data, "fresh picture");

        // A foreign entry that turns up while a reply is made is replaced by its write.
        fs::remove(path);
        // No lookup runs between this and the write, so here the write itself has to deal with the
        // entry.
        c.make(path);
        ASSERT_TRUE(store_.write(first.relative, "again"));
        EXPECT_EQ(testsupport::read_file(path), "again");
    }
    EXPECT_EQ(testsupport::read_file(outside), "not for the client");
    // Six kinds give six lines from the first lookups, and the directory gives one more when the
    // write meets it, seven altogether.
    EXPECT_EQ(log.count("Cache entry "), std::size(cases) + 1U)
        << "one line each, and one for the directory met by a write";
}

// A directory of the cache replaced by a link to another folder: nothing there is read, written,
// purged or counted; the write that comes puts a directory of its own in the link's place.
TEST_F(ProxyCacheLookupTest, LinkedCacheDirectoriesAreNeverFollowed) {
    testsupport::LogLines log;
    const std::string url = "http://up/img/a.jpg?_act=w_800";
    const std::string key = platform::md5::md5_hex(url);
    const std::string first = key.substr(0, 2);
    const std::string second = key.substr(2, 2);
    const std::int64_t now = 1'700'000'000;
    // Puts the link at the first directory level, then at the second, since each step of the path
    // has to be checked on its own.
    for (const std::string& linked : {first, first + "/" + second}) {
        SCOPED_TRACE(linked);
        fs::remove_all(cache_root());
        const fs::path elsewhere = dir_.path() / "elsewhere";
        fs::remove_all(elsewhere);
        // The folder the link leads to holds what the cache would find there.
        const fs::path planted = elsewhere / (linked == first ? second + "/" + key : key);
        testsupport::write_file(planted, "planted");
        // The planted file is fresh, so age cannot be the reason for the miss.
        set_mtime(planted, now);
        fs::create_directories((cache_root() / linked).parent_path());
        fs::create_symlink(elsewhere, cache_root() / linked);

        auto looked = lookup(url);
        EXPECT_FALSE(looked.data) << "served through the link";
        EXPECT_FALSE(looked.error);
        ASSERT_FALSE(looked.path.empty());

        EXPECT_EQ(store_.remove({service::cache_file_relative(url, "")}), 0U);
        EXPECT_EQ(service::trim_cache(store_, 0, 0).files_removed, 0U);

        ASSERT_TRUE(store_.write(looked.relative, "made"));
        EXPECT_FALSE(fs::is_symlink(cache_root() / linked));
        EXPECT_EQ(testsupport::read_file(planted), "planted");
        // Counts the entries beside the planted file. One means the write left neither the picture
        // nor a temporary file there.
        EXPECT_EQ(
            std::distance(fs::directory_iterator(planted.parent_path()), fs::directory_iterator()),
            1)
            << "nothing written through the link";
        auto hit = lookup(url);
        ASSERT_TRUE(hit.data);
        EXPECT_EQ(*hit.data, "made");
    }
    // Two rounds give two lines; the lookup, remove and trim that met the same link before the
    // write add none.
    EXPECT_EQ(log.count("Cache entry "), 2U) << "the link replaced, each time";
}

// A hit served from memory is the file on disk: whatever replaces, changes or removes the file
// (this process, another one on the same cache, an operator) is seen at the next hit.
TEST_F(ProxyCacheLookupTest, HitsFromMemoryFollowTheFileOnDisk) {
    const std::string url = "http://up/img/a.jpg?_act=w_300";
    const std::string relative = service::cache_file_relative(url, "");
    const fs::path file = cache_root() / relative;
    // The real time is needed because peek and fresh_state take no clock argument, unlike lookup.
    // It is cut to whole seconds so that set_mtime can store it exactly.
    const auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
    const std::int64_t fresh = now.time_since_epoch().count();
    const auto peek = [&] { return store_.peek(7, url, "", 1 << 20); };
    // Leaves a fresh file on disk that has already been served twice, so each change below happens
    // to a file the store may be holding in memory.
    const auto reset = [&] {
        ASSERT_TRUE(store_.write(relative, "first"));
        set_mtime(file, fresh);
        ASSERT_EQ(peek(), "first");
        ASSERT_EQ(peek(), "first") << "served again";
    };
    struct Case {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> seen;
    } const cases[] = {
        {"replaced by a write", [&] { ASSERT_TRUE(store_.write(relative, "other")); },
         std::optional<std::string>("other")},
        {"changed in place, same size",
         [&] {
             // "first" and "again" both have five bytes and the time moves by 5 nanoseconds within
             // the same second, so comparing size and whole seconds would miss this change.
             testsupport::write_file(file, "again");
             set_mtime(file, fresh, 5);
         },
         std::optional<std::string>("again")},
        {"purged", [&] { ASSERT_EQ(store_.remove({relative}), 1U); }, std::nullopt},
        {"grown stale", [&] { set_mtime(file, fresh - 30 * kDay); }, std::nullopt},
        {"a link to a copy in its place",
         [&] {
             // The copy has the same bytes and is newly written, so it would pass as fresh; being
             // reached through a link is what makes it a miss.
             const fs::path copy = dir_.path() / "copy";
             fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
             fs::remove(file);
             fs::create_symlink(copy, file);
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store and its memory live on from case to case while the URL stays the same, so the
        // write in reset also has to replace what the previous case left behind.
        fs::remove_all(cache_root());
        reset();
        c.change();
        EXPECT_EQ(peek(), c.seen);
        // The state has to agree with peek: present exactly when there is a hit, and with the size
        // of the bytes that were served.
        const auto state = store_.fresh_state(7, url, "");
        EXPECT_EQ(state.has_value(), c.seen.has_value());
        if (state) {
            EXPECT_EQ(state->size, c.seen->size());
        }
    }
}

// The bounds are 100 bytes in total, 60 for one file and 3 entries.
TEST(HotFilesTest, BoundedInBytesAndEntriesLeastRecentlyUsedFirst) {
    const auto bytes = [](std::size_t n) { return std::make_shared<const std::string>(n, 'x'); };
    const auto identity = [](std::uint64_t inode) {
        service::FileIdentity id;
        id.inode = inode;
        return id;
    };
    service::HotFiles hot(100, 60, 3);
    hot.keep("a", identity(1), bytes(40));
    hot.keep("b", identity(2), bytes(40));
    ASSERT_TRUE(hot.find("a")); // "b" is now the least recently used
    hot.keep("c", identity(3), bytes(40));
    EXPECT_FALSE(hot.find("b")) << "over 100 bytes: the least recently used went";
    // This find also counts as a use, which leaves "c" as the oldest entry and so the next to go.
    EXPECT_TRUE(hot.find("a"));
    EXPECT_EQ(hot.bytes(), 80U);

    hot.keep("big", identity(4), bytes(61));
    auto big = hot.find("big");
    ASSERT_TRUE(big) << "a file over the bound for one keeps its identity";
    // The null bytes tell a caller that the file is known but its contents were not kept. The
    // entry adds nothing to the byte total yet takes one of the 3 places.
    EXPECT_EQ(big->bytes, nullptr);
    EXPECT_EQ(big->identity, identity(4));

    // A fourth entry after "a", "c" and "big". It brings no bytes, so it is the entry bound that
    // pushes "c" out.
    hot.keep("d", identity(5), nullptr);
    EXPECT_FALSE(hot.find("c")) << "at 3 entries: the least recently used went";
    hot.keep("a", identity(6), bytes(10));
    EXPECT_EQ(hot.find("a")->identity, identity(6)) << "kept again: replaced";
    // The old 40 bytes of "a" are taken off before the new 10 are added, "c" took its 40 along,
    // and "big" and "d" hold none.
    EXPECT_EQ(hot.bytes(), 10U);
    hot.forget("a");
    EXPECT_FALSE(hot.find("a"));
    EXPECT_EQ(hot.bytes(), 0U);
}

} // namespace
