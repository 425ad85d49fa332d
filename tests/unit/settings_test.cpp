/*
 * Checks how configuration text becomes service settings and which values are refused. Most tests
 * pass a few lines to read(), which returns the settings and a list of error messages side by
 * side; a refused value appears in that list, while some bad values fall back to a default without
 * a message. One test instead compares key names across conf/app.conf, the README and the settings
 * table, and another swaps the process-wide settings snapshot and puts it back.
 */
#include "service/settings.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config/config.h"

namespace {

std::string read_source_file(const std::string& relative) {
    std::ifstream in(std::string(GLIMMERBOX_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    // A file that cannot be opened raises no error here: nothing is copied and the caller gets an
    // empty string.
    text << in.rdbuf();
    return text.str();
}

// Keys set or shown commented out ("key = value" or ";key = value") in the shipped file.
std::set<std::string> app_conf_keys() {
    std::set<std::string> keys;
    std::istringstream lines(read_source_file("conf/app.conf"));
    // The key must start the line or directly follow one semicolon. ";thumbwidth = 300" yields
    // thumbwidth, while "; width = 300" does not match because of the space.
    const std::regex key_line(R"(^;?([A-Za-z][A-Za-z0-9_]*)\s*=)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, key_line)) {
            // The name is copied now because match points into line, which the next getline
            // overwrites.
            keys.insert(match[1]);
        }
    }
    return keys;
}

// The names in the first column of the README's configuration table.
std::set<std::string> readme_keys() {
    const std::string text = read_source_file("README.md");
    // The section must exist: without it start is npos and substr throws std::out_of_range.
    const auto start = text.find("\n## Configuration\n");
    // Searching from start + 1 keeps the section's own heading from ending it. With no later
    // heading end is npos, and substr runs to the end of the text.
    const auto end = text.find("\n## ", start + 1);
    std::set<std::string> keys;
    std::istringstream lines(text.substr(start, end - start));
    const std::regex name("`([^`]+)`");
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("| `")) {
            continue;
        }
        // Drops the leading bar and stops before the second. In "| `a` | b |" the second bar is at
        // index 6, so substr(1, 5) gives " `a` ", and backquoted words in later columns are not
        // taken for keys.
        const std::string first_cell = line.substr(1, line.find('|', 1) - 1);
        // One cell may name several keys. The iterators refer to the characters of first_cell, so
        // it has to outlive the loop.
        for (std::sregex_iterator it(first_cell.begin(), first_cell.end(), name), done; it != done;
             ++it) {
            keys.insert((*it)[1]);
        }
    }
    return keys;
}

std::set<std::string> table_keys() {
    std::set<std::string> keys;
    for (const auto& row : service::settings_keys()) {
        // The set would swallow a repeated name silently, so the flag from emplace is what reveals
        // it.
        EXPECT_TRUE(keys.emplace(row.name).second) << "twice in the table: " << row.name;
    }
    return keys;
}

// Returns the entries of keys that from lacks, so swapping the arguments asks the opposite
// question.
std::vector<std::string> missing_from(const std::set<std::string>& from,
                                      const std::set<std::string>& keys) {
    std::vector<std::string> missing;
    for (const auto& key : keys) {
        if (!from.contains(key)) {
            missing.push_back(key);
        }
    }
    return missing;
}

TEST(SettingsTest, TheShippedFileTheReadmeAndTheTableNameTheSameKeys) {
    const auto table = table_keys();
    const auto conf = app_conf_keys();
    const auto readme = readme_keys();
    const std::vector<std::string> none;
    // Each pair is compared in both directions, as one alone would miss extra names on the other
    // side. Comparing with an empty list makes a failure print the names.
    EXPECT_EQ(missing_from(conf, table), none) << "in the table, not in conf/app.conf";
    EXPECT_EQ(missing_from(table, conf), none) << "in conf/app.conf, not in the table";
    EXPECT_EQ(missing_from(readme, table), none) << "in the table, not in the README";
    EXPECT_EQ(missing_from(table, readme), none) << "in the README, not in the table";
}

// Text that does not parse fails the test here, while bad values come back in errors for the
// caller to compare. After a parse failure an empty Config is read, so the failed result is not
// dereferenced.
service::SettingsRead read(const std::string& text) {
    auto config = platform::config::Config::parse_text(text, ".");
    EXPECT_TRUE(config) << (config ? "" : config.error().message);
    return service::read_settings(config ? *config : platform::config::Config());
}

TEST(SettingsTest, EveryBadKeyGetsItsOwnLineAndTheOthersStillRead) {
    // The order of the messages is compared too, and it is not the order of the lines: admin_addr
    // is last in the text and first in the errors. proxy_prefix is set because the ending of
    // proxy_domain is checked only with a prefix.
    const auto got = read("thumbwidth = 300\n"
                          "queue_backend = kafka\n"
                          "proxy_widths = 100,abc\n"
                          "proxy_formats = webp,gif\n"
                          "proxy_webp_quality = 0\n"
                          "proxy_avif_effort = 10\n"
                          "proxy_prefix = img\n"
                          "proxy_domain = http://up.example:8080\n"
                          "work_thread = lots\n"
                          "admin_addr = 127.0.0.1\n");
    // Neighbouring literals without a comma join, so these nine literals form seven messages.
    // work_thread has none, because it falls back silently.
    const std::vector<std::string> expected{
        R"(admin_addr: not an address and port: "127.0.0.1")",
        "queue_backend must be disk or nats",
        R"(proxy_domain = http://up.example:8080: must end with "/" (the request path is )"
        "appended to it, so every proxy request would name another host)",
        R"(proxy_widths = 100,abc: "abc" is not a width from 1 to 65500 (write widths )"
        "separated by commas, e.g. 100,200,400)",
        R"(proxy_formats = webp,gif: "gif" is no format the proxy makes (webp, avif))",
        "proxy_webp_quality = 0: not a whole number from 1 to 100",
        "proxy_avif_effort = 10: not a whole number from 0 to 9",
    };
    EXPECT_EQ(got.errors, expected);
    EXPECT_EQ(got.settings->thumbwidth, 300);
    EXPECT_EQ(got.settings->work_thread, 10) << "a number that is not one reads its default";
}

// Each row's default is read through its own parser: an empty file gives the defaults.
TEST(SettingsTest, AnEmptyFileReadsEveryRowsDefault) {
    const auto got = read("");
    EXPECT_EQ(got.errors, std::vector<std::string>{});
    EXPECT_EQ(got.settings->http_port, 8080);
    EXPECT_EQ(got.settings->handler_threads, 32U);
    EXPECT_EQ(got.settings->handler_queue, 256U);
    // 256 shifted left by 20 is 268,435,456 bytes, or 256 MiB.
    EXPECT_EQ(got.settings->image_memory_bytes, std::uint64_t{256} << 20U);
    EXPECT_EQ(got.settings->work_thread, 10);
    EXPECT_EQ(got.settings->proxy_action_field_name, "_act");
    EXPECT_EQ(got.settings->max_connections_per_client, std::optional<std::size_t>(64));
    EXPECT_EQ(got.settings->proxy_encoder.webp_quality, 80);
}

TEST(SettingsTest, ValuesThatCanNeverWorkRefuseTheStart) {
    // A non-null error holds the start of the expected message, so the rest of the wording is not
    // fixed here.
    struct Case {
        const char* line;
        const char* error; // nullptr: read
    } const cases[] = {
        {"HTTPPort = 8081", nullptr},
        {"HTTPPort =", nullptr},
        {"HTTPPort = 0", "HTTPPort = 0: not a port from 1 to 65535"},
        {"HTTPPort = 65536", "HTTPPort = 65536: not a port from 1 to 65535"},
        {"HTTPPort = http", "HTTPPort = http: not a port from 1 to 65535"},
        {"HTTPAddr = 127.0.0.1", nullptr},
        {"HTTPAddr = ::1", nullptr},
        {"HTTPAddr = localhost", nullptr},
        {"HTTPAddr = http://127.0.0.1/", "HTTPAddr = http://127.0.0.1/: not a host name"},
        {"HTTPAddr = \"a b\"", "HTTPAddr = a b: not a host name"},
        {"callback_url = http://127.0.0.1:9000/hook", nullptr},
        {"callback_url = ftp://127.0.0.1/hook", "callback_url = ftp://127.0.0.1/hook: not an"},
        {"callback_url = 127.0.0.1/hook", "callback_url = 127.0.0.1/hook: not an"},
        {"allowed_origins = http://a:9000, ,HTTPS://B", nullptr},
        {"allowed_origins = http://a:9000,minio:9000", "allowed_origins: minio:9000: "},
    };
    // An empty HTTPPort is accepted, and the quoted host "a b" is reported without its quotes. The
    // blank entry between two commas in allowed_origins is skipped, not refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto got = read(std::string(c.line) + "\n");
        if (c.error == nullptr) {
            EXPECT_EQ(got.errors, std::vector<std::string>{});
        } else {
            ASSERT_EQ(got.errors.size(), 1U);
            EXPECT_TRUE(got.errors[0].starts_with(c.error)) << got.errors[0];
        }
    }
    EXPECT_EQ(read("allowed_origins = http://a:9000, ,HTTPS://B\n").settings->allowed_origins,
              (std::vector<std::string>{"http://a:9000", "https://b:443"}));
}

TEST(SettingsTest, CountsAndSecondsOutOfRangeKeepTheirDefaults) {
    // Both keys get the same text to show their different upper bounds. 2147483648 is one more
    // than a 32-bit int can hold, so work_thread falls back to 10, while ffmpeg_timeout keeps it
    // as seconds.
    struct Case {
        const char* text;
        int work_thread;
        std::int64_t ffmpeg_seconds;
    } const cases[] = {
        {"3", 3, 3}, {"0", 10, 120}, {"-4", 10, 120}, {"2147483648", 10, 2147483648}, {"", 10, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got =
            read(std::string("work_thread = ") + c.text + "\nffmpeg_timeout = " + c.text + "\n");
        EXPECT_TRUE(got.errors.empty());
        EXPECT_EQ(got.settings->work_thread, c.work_thread);
        EXPECT_EQ(got.settings->ffmpeg_timeout.count(), c.ffmpeg_seconds);
    }
}

TEST(SettingsTest, ProxyDomainMustNotEndInsideItsHostWhileTheProxyIsOn) {
    struct Case {
        const char* prefix;
        const char* domain;
        bool refused;
    } const cases[] = {
        {"img", "http://up.example/", false},
        {"img", "http://up.example/static", false}, // the path goes on: odd, but it fetches
        {"img", "http://up.example/?u=", false},
        {"img", "", false},
        {"img", "http://up.example", true},
        {"img", "https://[::1]:8443", true},
        {"", "http://up.example", false}, // no proxy, nothing fetched
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prefix) + " " + c.domain);
        const auto got =
            read(std::string("proxy_prefix = ") + c.prefix + "\nproxy_domain = " + c.domain + "\n");
        EXPECT_EQ(!got.errors.empty(), c.refused);
        // The text is kept even when refused: the error sits beside the value and does not blank
        // it.
        EXPECT_EQ(got.settings->proxy_domain, c.domain);
    }
}

TEST(SettingsTest, TheSharedCacheNeedsABucketNameAndAnEndpoint) {
    // The value is a bucket name, optionally followed by a slash and a prefix: "thumbs/_cache/v1"
    // gives bucket thumbs and prefix "_cache/v1/", with a closing slash added.
    struct Case {
        const char* lines;
        bool refused;
        const char* bucket;
        const char* prefix;
    } const cases[] = {
        {"", false, "", ""},
        {"proxy_shared_cache = thumbs\nproxy_shared_cache_endpoint = http://s3:9000\n", false,
         "thumbs", ""},
        {"proxy_shared_cache = thumbs/_cache/v1\nproxy_shared_cache_endpoint = http://s3/\n", false,
         "thumbs", "_cache/v1/"},
        {"proxy_shared_cache = thumbs\n", true, "", ""}, // no endpoint
        {"proxy_shared_cache = thumbs\nproxy_shared_cache_endpoint = s3:9000\n", true, "", ""},
        {"proxy_shared_cache = Thumbs\nproxy_shared_cache_endpoint = http://s3/\n", true, "", ""},
        {"proxy_shared_cache = ab\nproxy_shared_cache_endpoint = http://s3/\n", true, "", ""},
        {"proxy_shared_cache = thumbs/a/../b\nproxy_shared_cache_endpoint = http://s3/\n", true, "",
         ""},
        {"proxy_shared_cache = thumbs//b\nproxy_shared_cache_endpoint = http://s3/\n", true, "",
         ""},
        {"proxy_shared_cache_timeout = 0\n", true, "", ""},
        {"proxy_shared_cache_timeout = 61\n", true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        const auto got = read(c.lines);
        EXPECT_EQ(!got.errors.empty(), c.refused);
        // After a refusal these fields are not compared, so the empty strings in refused rows
        // promise nothing.
        if (!c.refused) {
            EXPECT_EQ(got.settings->shared_cache_bucket, c.bucket);
            EXPECT_EQ(got.settings->shared_cache_prefix, c.prefix);
        }
    }
    EXPECT_EQ(read("proxy_shared_cache_timeout = 5\n").settings->shared_cache_timeout,
              std::chrono::seconds(5));
    EXPECT_EQ(read("").settings->shared_cache_timeout, std::chrono::seconds(2));
}

TEST(SettingsTest, AbsentAndEmptyDifferWhereTheSystemTellsThem) {
    const auto absent = read("");
    EXPECT_TRUE(absent.errors.empty());
    ASSERT_TRUE(absent.settings->admin_address);
    EXPECT_EQ(absent.settings->admin_address->host, "127.0.0.1");
    EXPECT_EQ(absent.settings->admin_address->port, 9090);
    // This is 1 GiB, and the same figure is expected below for an empty value: this key treats
    // empty like absent, while admin_addr does not.
    EXPECT_EQ(absent.settings->proxy_cache_max_bytes, std::uint64_t{1024} << 20U);
    EXPECT_TRUE(absent.settings->file_line_num);

    const auto empty = read("admin_addr =\nproxy_cache_max_size =\nFileLineNum =\n");
    EXPECT_FALSE(empty.settings->admin_address) << "empty turns the admin listener off";
    EXPECT_EQ(empty.settings->proxy_cache_max_bytes, std::uint64_t{1024} << 20U);
    EXPECT_TRUE(empty.settings->file_line_num);
}

TEST(SettingsTest, APublishedSnapshotReplacesTheCurrentOneAndLeavesHeldOnesAlone) {
    const auto before = service::settings();
    // The change goes into a copy, because editing the published object would alter what before
    // refers to.
    auto next = std::make_shared<service::Settings>(*before);
    next->callback_url = "http://127.0.0.1:1/next";
    service::publish_settings(next);
    EXPECT_EQ(service::settings()->callback_url, "http://127.0.0.1:1/next");
    EXPECT_NE(before->callback_url, "http://127.0.0.1:1/next");
    // The current snapshot is global and outlives this test, so it has to be put back. The checks
    // above use EXPECT, which does not leave the test on failure, so this line still runs.
    service::publish_settings(before);
    EXPECT_EQ(service::settings(), before);
}

// Hours with a fraction, so that a test can ask for a pass every second or so; anything that is
// not such a number refuses the start instead of silently turning passes off.
TEST(SettingsTest, ReconcileIntervalReadsHoursWithAFractionAndTheReconcileKeysFitTogether) {
    // These are the keys an interval requires, so an error in the first table can come only from
    // the interval itself.
    const std::string needed = "thumbbucket = thumbs\nreconcile_buckets = photos, archive\n"
                               "reconcile_endpoint = http://127.0.0.1:9000\n";
    // An hour is 3,600,000 ms: "0.0003" gives 1080, while "0.0002" would be 720 and is refused. At
    // the top 8760 hours, or 365 days, passes and 8761 does not. That many milliseconds exceed 32
    // bits, hence the 64-bit type.
    struct Case {
        const char* text;
        std::int64_t ms; // -1: refused
    } const cases[] = {
        {"0", 0},
        {"", 0},
        {"24", 86'400'000},
        {"0.5", 1'800'000},
        {".25", 900'000},
        {"0.0003", 1080},
        {"8760", 31'536'000'000},
        {"8761", -1},
        {"0.0002", -1},
        {"1.", -1},
        {"-1", -1},
        {"soon", -1},
        {"1e3", -1},
        {"1.0000000001", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = read(needed + "reconcile_interval = " + c.text + "\n");
        if (c.ms < 0) {
            ASSERT_EQ(got.errors.size(), 1U);
            EXPECT_TRUE(got.errors[0].starts_with("reconcile_interval = ")) << got.errors[0];
        } else {
            EXPECT_EQ(got.errors, std::vector<std::string>{});
            EXPECT_EQ(got.settings->reconcile_interval.count(), c.ms);
        }
    }
    const auto ok = read(needed);
    EXPECT_EQ(ok.settings->reconcile_buckets, (std::vector<std::string>{"photos", "archive"}));

    // Each row must give exactly one message. Only the first sets an interval, so bucket names and
    // the endpoint are judged even when no pass is asked for. In the last row the endpoint is well
    // formed, but allowed_origins lists a different origin.
    const struct {
        const char* text;
        const char* error;
    } refused[] = {
        {"reconcile_interval = 1\n", "reconcile_interval is set: it needs thumbbucket, "
                                     "reconcile_endpoint and reconcile_buckets"},
        {"reconcile_buckets = photos,../x\n", "reconcile_buckets: ../x is no bucket name"},
        {"thumbbucket = thumbs\nreconcile_buckets = thumbs\n",
         "reconcile_buckets: thumbs is the thumbnail bucket, which holds no sources"},
        {"reconcile_endpoint = ftp://x\n", "reconcile_endpoint = ftp://x: "},
        {"allowed_origins = http://minio:9000\nreconcile_endpoint = http://127.0.0.1:9000\n",
         "reconcile_endpoint = http://127.0.0.1:9000: not one of allowed_origins"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.text);
        const auto got = read(c.text);
        ASSERT_EQ(got.errors.size(), 1U);
        EXPECT_TRUE(got.errors[0].starts_with(c.error)) << got.errors[0];
    }
}

// Animation rides on the transformations; its frame bound keeps its default when out of range.
TEST(SettingsTest, ProxyAnimationNeedsTransformsAndBoundsItsFrames) {
    const auto alone = read("proxy_animation = on\n");
    EXPECT_EQ(alone.errors,
              std::vector<std::string>{"proxy_animation = on needs proxy_transforms = on"});
    const auto on = read("proxy_transforms = on\nproxy_animation = on\nproxy_max_frames = 50\n");
    EXPECT_EQ(on.errors, std::vector<std::string>{});
    EXPECT_TRUE(on.settings->proxy_animation);
    EXPECT_EQ(on.settings->proxy_max_frames, 50);
    EXPECT_EQ(read("proxy_max_frames = 0\n").settings->proxy_max_frames, 200);
    EXPECT_FALSE(read("").settings->proxy_animation);
}

} // namespace
