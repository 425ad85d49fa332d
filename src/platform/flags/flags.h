#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::flags {

// Command-line options in the single-dash style: -name, -name=value, -name value, and the same
// with two dashes. A boolean option never takes the next argument as its value.
enum class Kind { boolean, text };

struct Option {
    std::string_view name;
    Kind kind;
    std::string_view help;
};

// The process's options, in lexical order (the usage text lists them in this order).
inline constexpr Option kOptions[] = {
    {"graceful", Kind::boolean, "listen on open fd (after forking)"},
    {"socketorder", Kind::text,
     "previous initialization order - used when more than one listener was started"},
};

struct Values {
    bool graceful = false;
    std::string socketorder;
};

enum class Outcome {
    ok,    // options parsed; `args` holds what follows them
    help,  // -h or -help: print the usage text, exit 0
    error, // print `error_line`, then the usage text, exit 2
};

struct ParseResult {
    Outcome outcome = Outcome::ok;
    std::string error_line;        // without the newline; empty unless outcome is error
    std::vector<std::string> args; // the arguments left after the options
    Values values;
};

// Parses the arguments after the program path. Parsing stops at the first argument that does
// not begin with a dash, at a lone "-" (kept in `args`) and after "--" (dropped).
ParseResult parse(std::span<const std::string> args);

// What parse_options found: as ParseResult, with each option given as its name and value ("true"
// or "false" for a boolean), in the order given.
struct OptionsResult {
    Outcome outcome = Outcome::ok;
    std::string error_line;
    std::vector<std::string> args;
    std::vector<std::pair<std::string_view, std::string>> given;
};

// Parses `args` as parse does, against the options of one command (a verb's, say).
OptionsResult parse_options(std::span<const std::string> args, std::span<const Option> options);

// "Usage of <argv0>:" followed by one two-line entry per option.
std::string usage(std::string_view argv0);

} // namespace platform::flags
