#pragma once

// Settings for tests: a Settings value read from configuration text, handed to the code under
// test as the service hands its snapshot down; and, for code that takes the process snapshot at
// its edge (a request's or a job's entry, a start), a publish undone at the end of the test.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config/config.h"
#include "service/settings.h"

namespace testsupport {

using SettingsKeys = std::vector<std::pair<std::string, std::string>>;

// What read_settings makes of configuration text ("key = value" lines), errors and all; every
// key not named takes its default.
inline service::SettingsRead read_settings_text(const std::string& text) {
    auto config = platform::config::Config::parse_text(text, ".");
    EXPECT_TRUE(config) << (config ? "" : config.error().message);
    return service::read_settings(config ? *config : platform::config::Config());
}

// The same for `keys` set to their values as written (blanks kept).
inline service::SettingsRead read_settings_with(const SettingsKeys& keys) {
    std::string text;
    for (const auto& [key, value] : keys) {
        text += key + " = \"" + value + "\"\n";
    }
    return read_settings_text(text);
}

// The settings read from configuration text. Bad keys fail the calling test.
inline service::Settings settings_from(const std::string& text) {
    auto read = read_settings_text(text);
    EXPECT_EQ(read.errors, std::vector<std::string>{}) << text;
    return *read.settings;
}

// The settings read from `keys` set to their values as written. Bad keys fail the calling test.
inline service::Settings settings_with(const SettingsKeys& keys) {
    auto read = read_settings_with(keys);
    EXPECT_EQ(read.errors, std::vector<std::string>{});
    return *read.settings;
}

// Publishes settings as the process snapshot while it lives; the snapshot it found comes back
// when it goes.
class PublishedSettings {
public:
    PublishedSettings() = default;
    explicit PublishedSettings(const service::Settings& settings) { publish(settings); }
    ~PublishedSettings() { service::publish_settings(saved_); }
    PublishedSettings(const PublishedSettings&) = delete;
    PublishedSettings& operator=(const PublishedSettings&) = delete;

    void publish(const service::Settings& settings) {
        service::publish_settings(std::make_shared<const service::Settings>(settings));
    }

private:
    const std::shared_ptr<const service::Settings> saved_ = service::settings();
};

} // namespace testsupport
