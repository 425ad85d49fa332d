#pragma once

#include <optional>
#include <string>

namespace testsupport {

// The value of one series in a text exposition, the series written as it appears there
// (`name{label="v",...}`); nothing when absent.
inline std::optional<double> metric_value(const std::string& text, const std::string& series) {
    const std::string start = series + " ";
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (line.starts_with(start)) {
            return std::stod(line.substr(start.size()));
        }
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return std::nullopt;
}

} // namespace testsupport
