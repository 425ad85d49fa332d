#pragma once

// Keeps the process logger's lines in memory for the length of a test.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/log/logger.h"

namespace testsupport {

class LogLines {
public:
    // Replaces the logger's outputs and sets its threshold to 7 until the object goes.
    LogLines() : lines_(std::make_shared<Shared>()) {
        auto& logger = platform::log::logger();
        level_ = logger.level();
        logger.clear_outputs();
        logger.add_output(std::make_unique<Keep>(lines_));
        logger.set_level(7);
    }
    ~LogLines() {
        auto& logger = platform::log::logger();
        logger.flush();
        logger.clear_outputs();
        logger.set_level(level_);
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // The lines so far, each without the time and tags before its message.
    std::vector<std::string> messages() const {
        platform::log::logger().flush();
        std::lock_guard lock(lines_->mutex);
        return lines_->messages;
    }
    // How many messages start with `start`.
    std::size_t count(const std::string& start) const {
        const auto all = messages();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const auto& m) { return m.rfind(start, 0) == 0; }));
    }

private:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> messages;
    };
    class Keep final : public platform::log::Output {
    public:
        explicit Keep(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        std::string_view name() const override { return "test-lines"; }
        platform::Status write(const platform::log::Line& line) override {
            // "<time> [X] [file:line]  message\n" or without the location tag.
            std::string text = line.text;
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            const auto gap = text.find("  ", platform::log::kTagPos);
            std::lock_guard lock(shared_->mutex);
            shared_->messages.push_back(gap == std::string::npos ? text : text.substr(gap + 2));
            return {};
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    std::shared_ptr<Shared> lines_;
    int level_ = 0;
};

} // namespace testsupport
