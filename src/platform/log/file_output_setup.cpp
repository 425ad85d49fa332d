// The settings text of the log file output, and adding the output at start-up.
#include <cstdio>
#include <limits>

#include <simdjson.h>

#include "platform/log/file_output.h"

namespace platform::log {

// Checks are made in order and the first failure is returned. The parser owns the memory that
// `doc`, `object` and the string views point into, so it must outlive them.
Result<FileSettings> parse_file_settings(std::string_view settings) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    // The DOM parser checks the whole text, not only the members read below.
    if (auto err = parser.parse(settings.data(), settings.size()).get(doc)) {
        return fail(
            fmt::format("log file settings are not valid JSON: {}", simdjson::error_message(err)));
    }
    simdjson::dom::object object;
    if (doc.get_object().get(object)) {
        return fail("log file settings must be a JSON object");
    }
    FileSettings parsed;
    std::string_view filename;
    // A missing, non-string or empty name all give this error.
    if (object["filename"].get_string().get(filename) || filename.empty()) {
        return fail("log file settings must have filename");
    }
    // Copied, because the view dies with the parser.
    parsed.filename = std::string(filename);

    std::int64_t max_days = 0;
    const auto days_err = object["maxdays"].get_int64().get(max_days);
    if (days_err == simdjson::SUCCESS) {
        // The upper bound, 2147483647 / 24 = 89478485, keeps the days turned into hours within an
        // int.
        if (max_days < 0 || max_days > std::numeric_limits<int>::max() / 24) {
            return fail("log file settings: maxdays out of range");
        }
        parsed.max_days = static_cast<int>(max_days);
    } else if (days_err != simdjson::NO_SUCH_FIELD) {
        // Only a missing member keeps the default; one of the wrong type is refused.
        return fail(
            fmt::format("log file settings: maxdays: {}", simdjson::error_message(days_err)));
    }
    return parsed;
}

// The path logs\a.log is written as logs\\a.log, which parse_file_settings() reads back as a
// single backslash.
std::string file_settings_text(std::string_view path) {
    std::string text = R"({"filename":")";
    for (char c : path) {
        text += c;
        if (c == '\\') {
            text += '\\';
        }
    }
    text += R"(","maxdays":7})";
    return text;
}

bool add_file_output(Logger& logger, std::string_view settings, const Clock& clock) {
    auto output = FileOutput::create(settings, clock);
    if (!output) {
        std::fprintf(stderr, "Unable to set up the log file output: %s\n",
                     output.error().message.c_str());
        return false;
    }
    // From here the logger owns the output and, with it, the running timer thread.
    logger.add_output(std::move(*output));
    return true;
}

} // namespace platform::log
