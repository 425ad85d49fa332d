/*
 * Checks a command line parser against tables of arguments: what it accepts, where it stops, and
 * the exact error, help and usage texts. Parsing goes from left to right and ends at the first
 * argument that is not an option, at a request for help or at an error; what is left over comes
 * back untouched. The same rules serve the program's own flags and a table supplied by a verb. The
 * last test covers the quoting that error lines use for bad values.
 */
#include "platform/flags/flags.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/flags/quote.h"

namespace {

using platform::flags::Outcome;
using platform::flags::parse;
using Args = std::vector<std::string>;

// Brackets keep the boundaries visible in failure messages: an empty argument shows as [] and "a
// b" can't be mistaken for two arguments.
std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) {
        out += "[" + a + "]";
    }
    return out;
}

TEST(FlagsTest, AcceptedFormsAndWhereParsingStops) {
    // A lone "-" and an empty string stop the parsing and stay in the rest, while "--" stops it
    // and is dropped. Only the first "--" goes: after -graceful, the arguments "--", "--", "-x"
    // leave "--" and "-x". A value is split off at the first "=", so -socketorder=a=b gives "a=b",
    // and a repeated option keeps its last value.
    struct Case {
        Args args;
        bool graceful;
        std::string socketorder;
        Args rest;
    } const cases[] = {
        {{}, false, "", {}},
        {{"-graceful"}, true, "", {}},
        {{"--graceful"}, true, "", {}},
        {{"-graceful=false"}, false, "", {}},
        {{"-graceful", "false"}, true, "", {"false"}}, // a boolean never takes the next argument
        {{"-socketorder", "1,2"}, false, "1,2", {}},
        {{"--socketorder", "1"}, false, "1", {}},
        {{"-socketorder=a=b"}, false, "a=b", {}},
        {{"--socketorder=x", "service"}, false, "x", {"service"}},
        {{"-socketorder="}, false, "", {}},
        {{"-socketorder", "-graceful"}, false, "-graceful", {}}, // the value may start with "-"
        {{"-socketorder", "a", "-socketorder", "b"}, false, "b", {}},
        {{"-graceful", "install"}, true, "", {"install"}},
        {{"install", "-graceful"}, false, "", {"install", "-graceful"}},
        {{"install", "-x"}, false, "", {"install", "-x"}},
        {{"-", "-graceful"}, false, "", {"-", "-graceful"}},
        {{"-graceful", "-", "x"}, true, "", {"-", "x"}},
        {{"--", "-graceful"}, false, "", {"-graceful"}},
        {{"-graceful", "--", "--", "-x"}, true, "", {"--", "-x"}},
        {{"", "-graceful"}, false, "", {"", "-graceful"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto r = parse(c.args);
        ASSERT_EQ(r.outcome, Outcome::ok) << r.error_line;
        EXPECT_EQ(r.error_line, "");
        EXPECT_EQ(r.values.graceful, c.graceful);
        EXPECT_EQ(r.values.socketorder, c.socketorder);
        EXPECT_EQ(r.args, c.rest);
    }
}

// A verb's own table: only its options are known, each given one comes back with its value.
TEST(FlagsTest, OptionsOfAVerb) {
    namespace flags = platform::flags;
    constexpr flags::Option kVerb[] = {{"expires", flags::Kind::text, ""},
                                       {"dry", flags::Kind::boolean, ""}};
    auto found = flags::parse_options(Args{"--expires", "60", "-dry", "-expires=7", "/a"}, kVerb);
    ASSERT_EQ(found.outcome, Outcome::ok);
    // Repeats are listed in the order given rather than merged, so expires appears twice, with 60
    // and then 7. A bare boolean is reported as the text "true".
    ASSERT_EQ(found.given.size(), 3U);
    EXPECT_EQ(found.given[0].first, "expires");
    EXPECT_EQ(found.given[0].second, "60");
    EXPECT_EQ(found.given[1].second, "true");
    EXPECT_EQ(found.given[2].second, "7");
    EXPECT_EQ(joined(found.args), "[/a]");
    // Known to the program's own table but not to this one, so it has to be refused here.
    EXPECT_EQ(flags::parse_options(Args{"-graceful"}, kVerb).error_line,
              "flag provided but not defined: -graceful");
    // The error names the option with one dash even though it was typed with two.
    EXPECT_EQ(flags::parse_options(Args{"--expires"}, kVerb).error_line,
              "flag needs an argument: -expires");
}

TEST(FlagsTest, BooleanValues) {
    // These twelve spellings are the ones accepted; mixed case such as tRuE is tested as an error
    // further down.
    struct Case {
        const char* value;
        bool expected;
    } const cases[] = {
        {"1", true},    {"t", true},      {"T", true},      {"true", true},
        {"TRUE", true}, {"True", true},   {"0", false},     {"f", false},
        {"F", false},   {"false", false}, {"FALSE", false}, {"False", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Start from the opposite so that a value that is ignored shows.
        const auto r = parse(
            Args{c.expected ? "-graceful=0" : "-graceful", "-graceful=" + std::string(c.value)});
        ASSERT_EQ(r.outcome, Outcome::ok) << r.error_line;
        EXPECT_EQ(r.values.graceful, c.expected);
    }
}

TEST(FlagsTest, ErrorsAndTheirLines) {
    // The first error wins: in "-graceful -x -h" the unknown -x is reported before -h is reached.
    // Errors about a name or a value show one dash, while syntax errors repeat the argument as
    // typed, so "--x=1" is reported as -x but "--=x" stays whole. Names are case-sensitive.
    struct Case {
        Args args;
        std::string line;
    } const cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"--x=1"}, "flag provided but not defined: -x"},
        {{"-Graceful"}, "flag provided but not defined: -Graceful"},
        {{"-H"}, "flag provided but not defined: -H"},
        {{"-graceful", "-x", "-h"}, "flag provided but not defined: -x"},
        {{"-graceful=yes"}, R"(invalid boolean value "yes" for -graceful: parse error)"},
        {{"-graceful="}, R"(invalid boolean value "" for -graceful: parse error)"},
        {{"--graceful=tRuE"}, R"(invalid boolean value "tRuE" for -graceful: parse error)"},
        {{"-graceful=a\"b\\\n"}, R"(invalid boolean value "a\"b\\\n" for -graceful: parse error)"},
        {{"-socketorder"}, "flag needs an argument: -socketorder"},
        {{"-graceful", "--socketorder"}, "flag needs an argument: -socketorder"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"---"}, "bad flag syntax: ---"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-="}, "bad flag syntax: -="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const auto r = parse(c.args);
        EXPECT_EQ(r.outcome, Outcome::error);
        EXPECT_EQ(r.error_line, c.line);
    }
}

TEST(FlagsTest, HelpRequests) {
    // Help also counts with a value attached, and it ends the parsing: the unknown -x after -h
    // raises no error.
    const Args cases[] = {
        {"-h"}, {"-help"}, {"--h"}, {"--help"}, {"-help=1"}, {"-graceful", "-h", "-x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(joined(args));
        const auto r = parse(args);
        EXPECT_EQ(r.outcome, Outcome::help);
        EXPECT_EQ(r.error_line, "");
    }
    // After the options, -h is an ordinary argument.
    EXPECT_EQ(parse(Args{"install", "-h"}).outcome, Outcome::ok);
}

TEST(FlagsTest, UsageText) {
    // The program name goes in unchanged, space included. An option that takes text shows the word
    // "string" after its name; a boolean shows nothing.
    EXPECT_EQ(platform::flags::usage("./bin/glimmer box"),
              "Usage of ./bin/glimmer box:\n"
              "  -graceful\n"
              "    \tlisten on open fd (after forking)\n"
              "  -socketorder string\n"
              "    \tprevious initialization order - used when more than one listener was "
              "started\n");
}

TEST(FlagsTest, QuotesValuesWithEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"plain", R"("plain")"},
        {"\t\r\a\b\f\v", R"("\t\r\a\b\f\v")"},
        {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {std::string("\0", 1), R"("\x00")"},
        {"é岚", "\"é岚\""},
        {"\xff"
         "a\xc3",
         R"("\xffa\xc3")"},                    // invalid UTF-8, byte by byte
        {"\xc0\xaf", R"("\xc0\xaf")"},         // overlong form
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"}, // surrogate
        {"\xc2\xa0|\xe2\x80\xa8", R"("\u00a0|\u2028")"},
        {"\xc2\x85", R"("\u0085")"},
        {"\xf3\xb0\x80\x80", R"("\U000f0000")"}, // private use
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(platform::flags::quote(c.in), c.out);
    }
}

} // namespace
