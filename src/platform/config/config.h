#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace platform::config {

// The INI configuration: sections of lower-cased keys. Lookup tries the run mode's section,
// then "default". Read-only once serving starts, apart from set().
class Config {
public:
    Config() = default;
    Config(const Config& other);
    Config& operator=(const Config& other);

    // Parses a file; `include` lines are read relative to the including file's directory.
    static Result<Config> parse_file(const std::filesystem::path& path);
    // Parses text as if it were a file in `base_dir`.
    static Result<Config> parse_text(std::string_view text, const std::filesystem::path& base_dir);

    // Run-mode section, then default section, else empty text. Keys are case-insensitive.
    std::string get(std::string_view key) const;
    // The same, telling an absent key (nothing) from an empty value.
    std::optional<std::string> find(std::string_view key) const;
    // Stores in the current run mode's section (memory only).
    void set(std::string_view key, std::string value);

    // "prod" unless the RunMode key or the run-mode environment variable says otherwise.
    std::string run_mode() const;
    void set_run_mode(std::string mode);

    // Whether a configuration file was found and loaded.
    bool loaded() const { return loaded_; }
    void set_loaded(bool loaded) { loaded_ = loaded; }

private:
    // run_mode() for callers that already hold mutex_.
    std::string run_mode_locked() const;

    mutable std::shared_mutex mutex_;
    std::map<std::string, std::map<std::string, std::string>, std::less<>> sections_;
    std::string run_mode_override_;
    bool loaded_ = false;
};

// Environment variables that choose the file and the run mode.
inline constexpr const char* kConfigPathEnv = "GLIMMERBOX_CONFIG";
inline constexpr const char* kRunModeEnv = "GLIMMERBOX_RUNMODE";

// Finds and parses the process configuration: $GLIMMERBOX_CONFIG, else conf/app.conf under the
// working directory, else conf/app.conf beside argv[0] (with run mode M: M.app.conf). No file
// found is not an error (every key reads empty, and loaded() is false); a file that does not
// parse is.
Result<Config> load_app_config(const char* argv0);

// Text read as a boolean (true/false/1/0/yes/no/on/off); empty or unknown gives `fallback`.
bool parse_bool(std::string_view value, bool fallback);

} // namespace platform::config
