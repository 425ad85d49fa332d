/*
 * Collects credentials, profile name and region from environment variables and the two shared
 * files. load_config() reads the files first, merges the sections of the chosen profile into one
 * map, and only then decides between the environment keys and the profile's keys. A file that
 * fails to load therefore ends the call even when the environment holds complete keys. All
 * variables are read through the EnvLookup passed in.
 */
#include "platform/s3/credentials.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "platform/s3/shared_file.h"

namespace platform::s3 {

namespace {

// A variable that is set but empty counts as unset. Calls can be nested for a chain of names: an
// empty AWS_REGION falls through to AWS_DEFAULT_REGION.
std::string env_or(const EnvLookup& env, std::string_view name, const std::string& fallback = {}) {
    auto value = env(name);
    return value && !value->empty() ? *value : fallback;
}

// An empty path means that neither the variable nor HOME is set; load_config() then skips that
// file.
std::filesystem::path shared_path(const EnvLookup& env, std::string_view variable,
                                  std::string_view default_name) {
    if (auto explicit_path = env_or(env, variable); !explicit_path.empty()) {
        return explicit_path;
    }
    auto home = env_or(env, "HOME");
    if (home.empty()) {
        return {};
    }
    return std::filesystem::path(home) / ".aws" / default_name;
}

using Settings = std::map<std::string, std::string>;

const Settings* find_section(const Sections& sections, const std::string& name) {
    auto it = sections.find(name);
    return it == sections.end() ? nullptr : &it->second;
}

std::string setting(const Settings* settings, const char* key) {
    if (settings == nullptr) {
        return {};
    }
    auto it = settings->find(key);
    return it == settings->end() ? std::string() : it->second;
}

Credentials profile_credentials(const Settings* settings) {
    return {setting(settings, "aws_access_key_id"), setting(settings, "aws_secret_access_key"),
            setting(settings, "aws_session_token")};
}

} // namespace

EnvLookup process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr) {
            return std::nullopt;
        }
        // Copied at once, because a later change of the environment may invalidate the pointer
        // from getenv.
        return std::string(value);
    };
}

Result<LoadedConfig> load_config(const EnvLookup& env) {
    LoadedConfig config;
    // Kept apart from config.profile, which is filled in either way: AWS_PROFILE=default must name
    // an existing profile, while the implied "default" may be absent.
    const std::string explicit_profile = env_or(env, "AWS_PROFILE");
    config.profile = explicit_profile.empty() ? "default" : explicit_profile;

    Sections credentials_file;
    Sections config_file;
    if (auto path = shared_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"); !path.empty()) {
        auto loaded = load_shared_file(path);
        if (!loaded) {
            return tl::unexpected(loaded.error());
        }
        credentials_file = std::move(*loaded);
    }
    if (auto path = shared_path(env, "AWS_CONFIG_FILE", "config"); !path.empty()) {
        auto loaded = load_shared_file(path);
        if (!loaded) {
            return tl::unexpected(loaded.error());
        }
        config_file = std::move(*loaded);
    }

    // Both pointers refer into the local section maps, so those must stay alive and unchanged
    // until the merge below is done.
    const Settings* from_credentials = find_section(credentials_file, config.profile);
    const Settings* from_config = find_section(config_file, "profile " + config.profile);
    if (from_config == nullptr && config.profile == "default") {
        from_config = find_section(config_file, "default");
    }
    // Only a profile that was asked for by name has to exist.
    if (!explicit_profile.empty() && from_credentials == nullptr && from_config == nullptr) {
        return fail(fmt::format("failed to get shared config profile, {}", config.profile));
    }

    // The credentials file wins key by key over the config file.
    Settings profile;
    if (from_config != nullptr) {
        profile = *from_config;
    }
    if (from_credentials != nullptr) {
        for (const auto& [key, value] : *from_credentials) {
            profile[key] = value;
        }
    }

    // The keys are taken as a set, never mixed: with an access key but no secret in the
    // environment, the profile supplies all three values and an environment session token is
    // ignored. If neither set is complete, the source stays None and the call still succeeds.
    Credentials env_keys{env_or(env, "AWS_ACCESS_KEY_ID", env_or(env, "AWS_ACCESS_KEY")),
                         env_or(env, "AWS_SECRET_ACCESS_KEY", env_or(env, "AWS_SECRET_KEY")),
                         env_or(env, "AWS_SESSION_TOKEN")};
    if (env_keys.complete()) {
        config.credentials = std::move(env_keys);
        config.source = CredentialSource::Environment;
    } else if (auto keys = profile_credentials(&profile); keys.complete()) {
        config.credentials = std::move(keys);
        config.source = CredentialSource::SharedFiles;
    }

    config.region = env_or(env, "AWS_REGION", env_or(env, "AWS_DEFAULT_REGION"));
    if (config.region.empty()) {
        config.region = setting(&profile, "region");
    }
    return config;
}

} // namespace platform::s3
