/*
 * Turns INI text into a map of sections and answers key lookups from it. A parse goes line by line
 * and descends into included files, all of them writing to one map, so a later line wins over an
 * earlier one. Section and key names are lower-cased both when stored and when looked up, which
 * makes matching case-insensitive. Lookups and stores first settle the run mode, since it names
 * the section to use. A shared mutex guards the map and the run mode override: readers share it,
 * writers hold it alone.
 */
#include "platform/config/config.h"

#include "fixed_texts.h"
#include "platform/core/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace platform::config {

namespace {

constexpr std::string_view kDefaultSection = "default";
constexpr std::string_view kDefaultRunMode = "prod";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Nested includes beyond this depth are taken for an include cycle.
constexpr int kMaxIncludeDepth = 16;

using Sections = std::map<std::string, std::map<std::string, std::string>, std::less<>>;

using platform::trim_space;

std::string_view trim(std::string_view text) {
    return trim_space(text);
}

std::string env_or_empty(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::string(value) : std::string();
}

// "${NAME}" or "${NAME||default}": the environment variable, or the default when it is empty or
// unset. Any other value is kept as it is.
std::string expand_env(std::string_view value) {
    if (value.size() < 3 || !value.starts_with("${") || !value.ends_with("}")) {
        return std::string(value);
    }
    // For "${PORT||8080}", 13 characters long, this leaves the 10 of "PORT||8080"; the bars are
    // found at 4, so the name is "PORT" and the default starts at 6.
    const std::string_view inner = value.substr(2, value.size() - 3);
    const auto bar = inner.find("||");
    const std::string name(inner.substr(0, bar));
    const std::string_view fallback =
        bar == std::string_view::npos ? std::string_view() : inner.substr(bar + 2);
    std::string resolved = env_or_empty(name);
    return resolved.empty() ? std::string(fallback) : resolved;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail_errno("open " + path.string() + ": " + errno_text(errno), errno);
    }
    std::ostringstream content;
    content << in.rdbuf();
    // Only a real read error counts. An empty file sets the fail bit of `content`, not the bad bit
    // of `in`, and so reads as empty text.
    if (in.bad()) {
        return fail_errno("read " + path.string() + ": " + errno_text(errno), errno);
    }
    return content.str();
}

// Declared ahead because it and parse_file_into call each other, once for each level of include.
Status parse_into(Sections& sections, std::string_view text, const std::filesystem::path& base_dir,
                  int depth);

Status parse_file_into(Sections& sections, const std::filesystem::path& path, int depth) {
    // The outermost file or text has depth 0, so a chain of 16 includes is accepted and the 17th
    // is refused. This is what ends the recursion when a file includes itself.
    if (depth > kMaxIncludeDepth) {
        return fail("include nesting too deep at " + path.string());
    }
    auto content = read_whole_file(path);
    if (!content) {
        return tl::unexpected(content.error());
    }
    return parse_into(sections, *content, path.parent_path(), depth);
}

// The file name of an `include` line, or nothing when the line is not one.
std::optional<std::string> include_target(std::string_view line) {
    constexpr std::string_view kInclude = "include";
    // The blank after the word is required, so "includes x" is not an include. The size test comes
    // first because it keeps the index of that blank within the line.
    if (line.size() <= kInclude.size() ||
        platform::ascii_lower(line.substr(0, kInclude.size())) != kInclude ||
        (line[kInclude.size()] != ' ' && line[kInclude.size()] != '\t')) {
        return std::nullopt;
    }
    std::string_view name = trim(line.substr(kInclude.size()));
    // Tested before the quotes come off, so a name with a blank inside is refused even when
    // quoted, and the caller reports the line as an error.
    if (name.empty() || name.find_first_of(" \t") != std::string_view::npos) {
        return std::nullopt;
    }
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    return std::string(name);
}

Status parse_into(Sections& sections, std::string_view text, const std::filesystem::path& base_dir,
                  int depth) {
    // Left in place, the mark would stick to the first line, and a "[section]" there would not be
    // recognised.
    if (text.starts_with(kUtf8Bom)) {
        text.remove_prefix(kUtf8Bom.size());
    }
    std::string section(kDefaultSection);
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view raw = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = platform::ascii_lower(line.substr(1, line.size() - 2));
            // Creates the section even if no key follows. A header met again keeps the keys
            // already there and adds to them.
            sections[section];
            continue;
        }
        // The first '=' divides the line, so the value may hold more of them: "url=a=b" stores
        // "a=b" under "url".
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            if (auto target = include_target(line)) {
                std::filesystem::path included(*target);
                if (included.is_relative()) {
                    included = base_dir / included;
                }
                // The included file starts in the default section; ours carries on afterwards.
                if (auto st = parse_file_into(sections, included, depth + 1); !st) {
                    return st;
                }
                continue;
            }
            return fail(fmt::format(fixed_texts::kConfigLineError, line));
        }
        const std::string key = platform::ascii_lower(trim(line.substr(0, eq)));
        std::string_view value = trim(line.substr(eq + 1));
        // Quotes come off after trimming, so blanks inside them survive, and before expansion, so
        // a quoted "${NAME}" is still expanded. An opening quote without a closing one is dropped
        // as well.
        if (value.starts_with('"')) {
            value.remove_prefix(1);
            if (value.ends_with('"')) {
                value.remove_suffix(1);
            }
        }
        // The environment is read now, once; a variable changed after the parse does not alter the
        // stored value.
        sections[section][key] = expand_env(value);
    }
    return {};
}

} // namespace

// A mutex cannot be copied, so the new object gets its own and only the data is taken. The members
// are assigned in the body because the lock on `other` must be held first.
Config::Config(const Config& other) {
    std::shared_lock lock(other.mutex_);
    sections_ = other.sections_;
    run_mode_override_ = other.run_mode_override_;
    loaded_ = other.loaded_;
}

Config& Config::operator=(const Config& other) {
    if (this == &other) {
        return *this;
    }
    // Copying before locking means the two mutexes are not held together, so `a = b` and `b = a`
    // on two threads cannot deadlock.
    Config copy(other);
    std::unique_lock lock(mutex_);
    sections_ = std::move(copy.sections_);
    run_mode_override_ = std::move(copy.run_mode_override_);
    loaded_ = copy.loaded_;
    return *this;
}

// Fills a local object, which needs no lock yet; on failure the half-filled map is dropped with
// it. The loaded flag stays false and is left to the caller.
Result<Config> Config::parse_file(const std::filesystem::path& path) {
    Config config;
    if (auto st = parse_file_into(config.sections_, path, 0); !st) {
        return tl::unexpected(st.error());
    }
    return config;
}

Result<Config> Config::parse_text(std::string_view text, const std::filesystem::path& base_dir) {
    Config config;
    if (auto st = parse_into(config.sections_, text, base_dir, 0); !st) {
        return tl::unexpected(st.error());
    }
    return config;
}

// The first non-empty source wins: the override, the environment, the "runmode" key of the default
// section, then the built-in mode. It takes no lock itself, because locking a shared_mutex again
// on the same thread is undefined. The environment is read on each call, so the mode can change
// between lookups.
std::string Config::run_mode_locked() const {
    if (!run_mode_override_.empty()) {
        return run_mode_override_;
    }
    if (std::string env = env_or_empty(kRunModeEnv); !env.empty()) {
        return env;
    }
    if (auto sec = sections_.find(kDefaultSection); sec != sections_.end()) {
        if (auto it = sec->second.find("runmode"); it != sec->second.end() && !it->second.empty()) {
            return it->second;
        }
    }
    return std::string(kDefaultRunMode);
}

std::string Config::get(std::string_view key) const {
    return find(key).value_or(std::string());
}

std::optional<std::string> Config::find(std::string_view key) const {
    const std::string wanted = platform::ascii_lower(key);
    std::shared_lock lock(mutex_);
    // The mode is lower-cased to match the stored section names, so mode "Dev" reads [dev]. A key
    // present there with an empty value still hides the one in the default section.
    for (const std::string& name :
         {platform::ascii_lower(run_mode_locked()), std::string(kDefaultSection)}) {
        if (auto sec = sections_.find(name); sec != sections_.end()) {
            if (auto it = sec->second.find(wanted); it != sec->second.end()) {
                return it->second;
            }
        }
    }
    return std::nullopt;
}

void Config::set(std::string_view key, std::string value) {
    std::unique_lock lock(mutex_);
    // The section is created when missing. The value stays in it if the mode changes later, and
    // lookups under the new mode then do not see it.
    sections_[platform::ascii_lower(run_mode_locked())][platform::ascii_lower(key)] =
        std::move(value);
}

std::string Config::run_mode() const {
    std::shared_lock lock(mutex_);
    return run_mode_locked();
}

// An empty mode removes the override, and the environment and the file decide again.
void Config::set_run_mode(std::string mode) {
    std::unique_lock lock(mutex_);
    run_mode_override_ = std::move(mode);
}

} // namespace platform::config
