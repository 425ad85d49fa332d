#pragma once

// Tests change the process configuration in memory; the service reads it through the settings
// snapshot, so each change publishes a new one, as a start does.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "service/settings.h"

namespace testsupport {

// Sets a key of the process configuration and publishes the settings read from it.
inline void set_key(std::string_view key, std::string value) {
    platform::config::app().set(key, std::move(value));
    service::load_settings();
}

// Makes `config` the process configuration and publishes the settings read from it.
inline void use_config(const platform::config::Config& config) {
    platform::config::app() = config;
    service::load_settings();
}

// The settings read from configuration text ("key = value" lines); every key not named takes its
// default. Bad keys fail the calling test.
inline service::Settings settings_from(const std::string& text) {
    auto config = platform::config::Config::parse_text(text, ".");
    EXPECT_TRUE(config) << (config ? "" : config.error().message);
    auto read = service::read_settings(config ? *config : platform::config::Config());
    EXPECT_EQ(read.errors, std::vector<std::string>{}) << text;
    return *read.settings;
}

// The settings read from `keys` set to their values as written (blanks kept); every other key
// takes its default.
inline service::Settings
settings_with(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string text;
    for (const auto& [key, value] : keys) {
        text += key + " = \"" + value + "\"\n";
    }
    return settings_from(text);
}

} // namespace testsupport
