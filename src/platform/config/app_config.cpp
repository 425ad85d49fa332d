// Where the process configuration's file is found; the reading of a boolean value.

#include "platform/core/text.h"
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/config/config.h"

namespace platform::config {

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The error_code form is used so that a path that cannot be examined counts as no file instead of
// throwing.
bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

} // namespace

// Gathers up to two candidate paths and parses the first that is a regular file. The path variable
// replaces only the working directory candidate, so when it names no file the one beside the
// program is still tried. A file that exists but does not parse ends the search with its error.
Result<Config> load_app_config(const char* argv0) {
    const std::string mode = env_or_empty(kRunModeEnv);
    // The mode keeps its case here: "Dev" looks for "Dev.app.conf".
    const std::string file_name = mode.empty() ? "app.conf" : mode + ".app.conf";

    std::vector<std::filesystem::path> candidates;
    if (std::string named = env_or_empty(kConfigPathEnv); !named.empty()) {
        candidates.emplace_back(named);
    } else {
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        if (!ec) {
            candidates.push_back(cwd / "conf" / file_name);
        }
    }
    if (argv0 != nullptr && *argv0 != '\0') {
        std::error_code ec;
        // A bare name is resolved against the working directory, with no search of PATH: "server"
        // started in /srv gives /srv/conf.
        const auto program = std::filesystem::absolute(argv0, ec);
        if (!ec) {
            candidates.push_back(program.parent_path() / "conf" / file_name);
        }
    }

    for (const auto& path : candidates) {
        if (!is_file(path)) {
            continue;
        }
        auto parsed = Config::parse_file(path);
        if (!parsed) {
            return tl::unexpected(parsed.error());
        }
        parsed->set_loaded(true);
        return parsed;
    }
    // No file: every key reads as empty text.
    return Config();
}

// Case is ignored but blanks are not trimmed, so " on" gives the fallback.
bool parse_bool(std::string_view value, bool fallback) {
    const std::string text = platform::ascii_lower(value);
    for (const char* yes : {"true", "1", "yes", "on", "t", "y"}) {
        if (text == yes) {
            return true;
        }
    }
    for (const char* no : {"false", "0", "no", "off", "f", "n"}) {
        if (text == no) {
            return false;
        }
    }
    return fallback;
}

} // namespace platform::config
