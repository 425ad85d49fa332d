/*
 * Checks how configuration text becomes key lookups: line syntax, sections, includes, run modes,
 * the search for the application's file and the reading of numbers and booleans. Most tests parse
 * text or small files in a directory of their own and compare what get() or find() returns. A
 * lookup tries the section of the current run mode first and then the default section, which
 * explains most expected values. Run mode and file path can also come from the environment, so the
 * fixture clears both variables and tests set them for short scopes.
 */
#include "platform/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/text.h"
#include "support/scoped_env.h"

namespace {

using platform::config::Config;
using testsupport::ScopedEnv;

// Binary mode keeps line ends as given. The temporary stream is closed at the end of the
// statement, so the file is complete on return; an existing file is replaced.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The directory name holds the process id and the test name, so tests running side by side do not
// share files.
class ConfigTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::path(testing::TempDir()) /
               ("config_test_" + std::to_string(::getpid()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    // Unset for the whole test, so that the caller's environment cannot choose a section or a
    // file. A ScopedEnv inside a test goes back to this state.
    ScopedEnv no_run_mode_{platform::config::kRunModeEnv, std::nullopt};
    ScopedEnv no_config_path_{platform::config::kConfigPathEnv, std::nullopt};
};

TEST_F(ConfigTest, ParsesLinesByTheFileRules) {
    ScopedEnv set("GB_CFG_TEST_SET", "from-env");
    ScopedEnv empty("GB_CFG_TEST_EMPTY", "");
    ScopedEnv unset("GB_CFG_TEST_UNSET", std::nullopt);

    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // No run mode is set, so it is prod: [prod] wins over default and [dev] is not seen. Quotes
    // come off one at each end, so "a "b"" gives a "b". A ${NAME||fallback} takes the fallback
    // when the variable is unset or empty, and is replaced only when it is the whole value;
    // x${NAME} stays as written.
    const Case cases[] = {
        {"byte-order mark and comments",
         "\xEF\xBB\xBF# comment = no\n; also = no\n\n   # indented = no\nkey = v\n",
         {{"key", "v"}, {"# comment", ""}, {"; also", ""}}},
        {"keys before a section are in default", "top = 1\n[other]\ntop = 2\n", {{"top", "1"}}},
        {"section names are lower-cased", "[PROD]\nk = prod\n", {{"k", "prod"}}},
        {"run-mode section overrides default",
         "x = top\ny = top\n[prod]\nx = prod\n[dev]\ny = dev\n",
         {{"x", "prod"}, {"y", "top"}}},
        {"keys are case-insensitive",
         "ThumbBucket = thumbs\n",
         {{"thumbbucket", "thumbs"}, {"THUMBBUCKET", "thumbs"}, {"ThumbBucket", "thumbs"}}},
        {"split at the first =", "url = http://h/?a=b=c\n", {{"url", "http://h/?a=b=c"}}},
        {"key and value trimmed",
         "  spaced key \t=   value with blanks  \t\n",
         {{"spaced key", "value with blanks"}}},
        {"CRLF line ends", "a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
        {"empty value", "e =\n", {{"e", ""}}},
        {"quoted value loses its quotes",
         "p = \"img\"\nq = \"a \"b\"\"\nr = \"open\n",
         {{"p", "img"}, {"q", "a \"b\""}, {"r", "open"}}},
        {"quotes inside a value stay", "s = say \"hi\"\n", {{"s", "say \"hi\""}}},
        {"environment values",
         "a = ${GB_CFG_TEST_SET}\n"
         "b = ${GB_CFG_TEST_SET||fallback}\n"
         "c = ${GB_CFG_TEST_UNSET||fallback}\n"
         "d = ${GB_CFG_TEST_EMPTY||fallback}\n"
         "e = ${GB_CFG_TEST_UNSET}\n"
         "f = x${GB_CFG_TEST_SET}\n"
         "g = \"${GB_CFG_TEST_UNSET||quoted}\"\n",
         {{"a", "from-env"},
          {"b", "from-env"},
          {"c", "fallback"},
          {"d", "fallback"},
          {"e", ""},
          {"f", "x${GB_CFG_TEST_SET}"},
          {"g", "quoted"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = Config::parse_text(c.text, dir_);
        ASSERT_TRUE(config) << config.error().message;
        for (const auto& [key, value] : c.expected) {
            // get() gives an empty string for an absent key, which is how the comment lines are
            // shown not to have become keys.
            EXPECT_EQ(config->get(key), value) << "key " << key;
        }
    }
}

// One bad line fails the whole text, even after good ones. The message quotes the line without its
// surrounding blanks.
TEST_F(ConfigTest, LineWithoutEqualsIsAnErrorQuotingTheLine) {
    for (const char* text : {"good = 1\njust text\n", "[s]\n  just text  \n"}) {
        SCOPED_TRACE(text);
        auto config = Config::parse_text(text, dir_);
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error().message,
                  "read the content error: \"just text\", should key = val");
    }
}

TEST_F(ConfigTest, IncludeReadsFilesRelativeToTheIncludingFile) {
    // Later lines win within a section: first is main until the include on the next line sets it
    // to extra.
    write_file(dir_ / "conf/app.conf", "first = main\n"
                                       "include \"sub/extra.conf\"\n"
                                       "[prod]\n"
                                       "include other.conf\n"
                                       "after = main\n");
    // Relative to sub/, not to the top file; its keys start in the default section.
    write_file(dir_ / "conf/sub/extra.conf", "include nested.conf\nfirst = extra\n");
    write_file(dir_ / "conf/sub/nested.conf", "nested = yes\n");
    // Its [prod] must not leak out, nor may the including file fall back to default. after becomes
    // other in [prod] and is then overwritten there by main; had the last line gone to default,
    // the lookup would give other.
    write_file(dir_ / "conf/other.conf", "other = yes\n[prod]\nafter = other\n");

    auto config = Config::parse_file(dir_ / "conf/app.conf");
    ASSERT_TRUE(config) << config.error().message;
    EXPECT_EQ(config->get("first"), "extra");
    EXPECT_EQ(config->get("nested"), "yes");
    EXPECT_EQ(config->get("other"), "yes");
    // The including file's section goes on after the include.
    EXPECT_EQ(config->get("after"), "main");

    write_file(dir_ / "conf/broken.conf", "include missing.conf\n");
    EXPECT_FALSE(Config::parse_file(dir_ / "conf/broken.conf"));
    write_file(dir_ / "conf/loop.conf", "include loop.conf\n");
    // A file that includes itself has to end in an error and not in endless recursion.
    EXPECT_FALSE(Config::parse_file(dir_ / "conf/loop.conf"));
}

TEST_F(ConfigTest, RunModeChoosesTheSectionAndSetStoresThere) {
    const std::string text = "RunMode = dev\nk = default\n[dev]\nk = dev\n[test]\nk = test\n";
    auto config = Config::parse_text(text, dir_);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->run_mode(), "dev");
    EXPECT_EQ(config->get("k"), "dev");
    {
        ScopedEnv mode(platform::config::kRunModeEnv, "test");
        // The environment wins over RunMode in the text and is looked up at each call, not at
        // parse time: the same object answers differently inside this scope.
        EXPECT_EQ(config->run_mode(), "test");
        EXPECT_EQ(config->get("k"), "test");
    }

    auto plain = Config::parse_text("k = default\n", dir_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->run_mode(), "prod");
    // Names passed to set() ignore case too, so the value is found below in lower case.
    plain->set("Run_Model", "cli");
    EXPECT_EQ(plain->get("run_model"), "cli");
    // Stored in [prod], so another run mode does not see it.
    plain->set_run_mode("dev");
    EXPECT_EQ(plain->get("run_model"), "");
    EXPECT_EQ(plain->get("k"), "default");
}

// get() returns an empty string in both situations, so callers that must tell "switched off" from
// "not set" need find().
TEST_F(ConfigTest, FindTellsAnEmptyValueFromAnAbsentKey) {
    auto config = Config::parse_text("off =\n[dev]\nonly_dev = 1\n", dir_);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->find("OFF"), std::optional<std::string>(""));
    EXPECT_EQ(config->find("absent"), std::nullopt);
    EXPECT_EQ(config->find("only_dev"), std::nullopt); // another run mode's section
}

// The search order, built up one file at a time: the path named in the environment, then
// conf/app.conf under the working directory, then the one beside the program. The program itself
// is never created, as only its directory matters.
TEST_F(ConfigTest, LoadAppConfigFindsTheFile) {
    const auto cwd = dir_ / "cwd";
    const auto exe_dir = dir_ / "bin";
    std::filesystem::create_directories(cwd);
    // The working directory belongs to the whole process, so it is put back at the end, before
    // TearDown removes the directory.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd);
    const std::string argv0 = (exe_dir / "glimmerbox").string();
    // Relative to the working directory.
    const std::string relative_argv0 = "../bin/glimmerbox";

    auto load = [&](const std::string& program) {
        auto config = platform::config::load_app_config(program.c_str());
        EXPECT_TRUE(config) << (config ? "" : config.error().message);
        return config.value_or(Config());
    };

    // Finding no file is not an error: the result is an empty Config whose loaded() is false.
    EXPECT_EQ(load(argv0).get("where"), "");
    EXPECT_FALSE(load(argv0).loaded());

    write_file(exe_dir / "conf/app.conf", "where = exe\n");
    EXPECT_EQ(load(relative_argv0).get("where"), "exe");
    EXPECT_TRUE(load(relative_argv0).loaded());

    write_file(cwd / "conf/app.conf", "where = cwd\n");
    EXPECT_EQ(load(argv0).get("where"), "cwd");

    write_file(dir_ / "named.conf", "where = named\n");
    {
        ScopedEnv named(platform::config::kConfigPathEnv, (dir_ / "named.conf").string());
        EXPECT_EQ(load(argv0).get("where"), "named");
    }
    {
        ScopedEnv mode(platform::config::kRunModeEnv, "dev");
        // Both app.conf files exist by now, yet neither stands in for the missing file of the dev
        // run mode.
        EXPECT_EQ(load(argv0).get("where"), ""); // no dev.app.conf anywhere yet
        write_file(exe_dir / "conf/dev.app.conf", "where = dev-exe\n");
        const Config dev = load(argv0);
        EXPECT_EQ(dev.get("where"), "dev-exe");
        EXPECT_EQ(dev.run_mode(), "dev");
    }

    write_file(cwd / "conf/app.conf", "broken line\n");
    // A broken file in the working directory is an error; the search does not go on to the good
    // one beside the program.
    EXPECT_FALSE(platform::config::load_app_config(argv0.c_str()));

    std::filesystem::current_path(old_cwd);
}

TEST_F(ConfigTest, TypedReads) {
    // No case has -1 as its real value, so it can stand for a failed parse.
    constexpr long long kNoInt = -1;
    struct Case {
        const char* text;
        long long as_int;            // kNoInt: the fallback
        std::optional<bool> as_bool; // nullopt: the fallback
    };
    // The whole text must be a number with at most one sign, so 12abc and +-5 fail, and twenty
    // nines do not fit in a long long. Of the numbers here 0 and 1 alone are also booleans; the
    // words ignore case.
    const Case cases[] = {
        {"42", 42, std::nullopt},
        {"-7", -7, std::nullopt},
        {"+5", 5, std::nullopt},
        {"0", 0, false},
        {"1", 1, true},
        {"", kNoInt, std::nullopt},
        {"abc", kNoInt, std::nullopt},
        {"12abc", kNoInt, std::nullopt},
        {" 5", kNoInt, std::nullopt},
        {"+-5", kNoInt, std::nullopt},
        {"-", kNoInt, std::nullopt},
        {"1.5", kNoInt, std::nullopt},
        {"99999999999999999999", kNoInt, std::nullopt},
        {"true", kNoInt, true},
        {"FALSE", kNoInt, false},
        {"off", kNoInt, false},
        {"Yes", kNoInt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Config config;
        // set() keeps the text as given, without the trimming done for file lines, so the blank in
        // " 5" reaches the parser and makes it fail.
        config.set("value", c.text);
        const std::string value = config.get("value");
        EXPECT_EQ(platform::parse_decimal(value).value_or(kNoInt), c.as_int);
        // Both fallbacks are tried, because a single one could not be told from a value that was
        // really parsed.
        EXPECT_EQ(platform::config::parse_bool(value, true), c.as_bool.value_or(true));
        EXPECT_EQ(platform::config::parse_bool(value, false), c.as_bool.value_or(false));
    }
}

} // namespace
