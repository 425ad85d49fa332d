// Standard output, with the level tag in its console colour.
#include <cerrno>
#include <cstdio>

#include "platform/log/logger.h"
#include "platform/log/print_line.h"

namespace platform::log {

namespace {

std::string coloured_tag(Level level) {
    return fmt::format("\x1b[{}m{}\x1b[0m", level_colour(level), level_tag(level));
}

Status write_stdout(const std::string& text) {
    // One fwrite per line: stdio locks the stream, so lines of other writers do not interleave.
    // Flushed at once so that the log keeps its place among the other lines on standard output.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0) {
        const int err = errno;
        std::clearerr(stdout);
        return fail_errno(errno_text(err), err);
    }
    return {};
}

class ConsoleOutput final : public Output {
public:
    std::string_view name() const override { return "console"; }

    Status write(const Line& line) override {
        const std::string_view tag = level_tag(line.level);
        if (line.tag_pos == std::string::npos || line.tag_pos + tag.size() > line.text.size() ||
            std::string_view(line.text).substr(line.tag_pos, tag.size()) != tag) {
            return write_stdout(line.text);
        }
        std::string text;
        text.reserve(line.text.size() + 16);
        text.append(line.text, 0, line.tag_pos);
        text += coloured_tag(line.level);
        text.append(line.text, line.tag_pos + tag.size());
        return write_stdout(text);
    }

    void flush() override { std::fflush(stdout); }
};

} // namespace

std::unique_ptr<Output> make_console_output() {
    return std::make_unique<ConsoleOutput>();
}

void console_warning(std::string_view message) {
    const std::string text = format_time(system_clock().now()) + " " +
                             coloured_tag(Level::Warning) + "  " + std::string(message) + "\n";
    (void)write_stdout(text);
}

void print_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)write_stdout(text);
}

} // namespace platform::log
