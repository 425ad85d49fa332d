/*
 * Turns command-line arguments into option values by scanning them from left to right against a
 * table of known options. The process's own parse runs the general scan over its table, then folds
 * the name and value pairs it yields into typed fields in the order given, so a repeated option
 * ends with its last value. A failure or a help request ends the scan at once with a fresh result,
 * which carries none of the pairs gathered before it. The usage text is built from the same table.
 */
#include "platform/flags/flags.h"

#include <optional>

#include <fmt/format.h>

#include "fixed_texts.h"
#include "platform/flags/quote.h"

namespace platform::flags {

namespace {

const Option* find_option(std::span<const Option> options, std::string_view name) {
    for (const auto& option : options) {
        if (option.name == name) {
            return &option;
        }
    }
    return nullptr;
}

// Matches whole spellings only: "TRUE" is accepted, while "tRUE" and an empty value give nothing,
// which the caller reports as a parse error.
std::optional<bool> parse_bool(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (v == t) {
            return true;
        }
    }
    for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (v == f) {
            return false;
        }
    }
    return std::nullopt;
}

void store(Values& values, std::string_view name, std::string text) {
    if (name == "graceful") {
        // Comparing with "true" is enough because parse_options has already reduced each accepted
        // boolean spelling to "true" or "false".
        values.graceful = text == "true";
    } else if (name == "socketorder") {
        values.socketorder = std::move(text);
    }
}

OptionsResult failed(std::string line) {
    OptionsResult result;
    result.outcome = Outcome::error;
    result.error_line = std::move(line);
    return result;
}

} // namespace

ParseResult parse(std::span<const std::string> args) {
    OptionsResult found = parse_options(args, kOptions);
    ParseResult result;
    result.outcome = found.outcome;
    result.error_line = std::move(found.error_line);
    result.args = std::move(found.args);
    for (auto& [name, value] : found.given) {
        store(result.values, name, std::move(value));
    }
    return result;
}

OptionsResult parse_options(std::span<const std::string> args, std::span<const Option> options) {
    OptionsResult result;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            break; // a positional argument or a lone "-": both stay
        }
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) {
                ++i; // "--" ends the options and is dropped
                break;
            }
        }
        std::string_view name = std::string_view(arg).substr(dashes);
        // One or two dashes are gone by now, so "---x" leaves "-x" and "-=x" leaves "=x"; both are
        // refused.
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return failed("bad flag syntax: " + arg);
        }
        // Moves on before the value is looked for, so that args[i] below is the argument after
        // this option.
        ++i;

        // The value starts after the first "=" past the name's first character.
        std::optional<std::string_view> value;
        // Only the first "=" splits: "-socketorder=a=b" gives the name "socketorder" and the value
        // "a=b".
        if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }

        const Option* option = find_option(options, name);
        if (option == nullptr) {
            // Checked after the table, so an option a command itself names "h" or "help" takes
            // precedence.
            if (name == "h" || name == "help") {
                OptionsResult help;
                help.outcome = Outcome::help;
                return help;
            }
            return failed(fmt::format(fixed_texts::kFlagNotDefined, name));
        }

        if (option->kind == Kind::boolean) {
            bool flag = true;
            if (value) {
                const auto parsed = parse_bool(*value);
                if (!parsed) {
                    return failed(fmt::format("invalid boolean value {} for -{}: parse error",
                                              quote(*value), name));
                }
                flag = *parsed;
            }
            // The pair keeps the table's name, not the view into `args`. With "-graceful false"
            // the flag becomes true, and "false" ends the scan as the first positional argument.
            result.given.emplace_back(option->name, flag ? "true" : "false");
            continue;
        }

        if (!value) {
            if (i == args.size()) {
                return failed(fmt::format("flag needs an argument: -{}", name));
            }
            value = args[i++]; // taken even when it begins with a dash
        }
        result.given.emplace_back(option->name, std::string(*value));
    }
    result.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return result;
}

std::string usage(std::string_view argv0) {
    std::string text = fmt::format(fixed_texts::kUsageOf, argv0);
    for (const auto& option : kOptions) {
        text += fmt::format("  -{}{}\n    \t{}\n", option.name,
                            option.kind == Kind::text ? " string" : "", option.help);
    }
    return text;
}

} // namespace platform::flags
