#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/sizes.h"

namespace platform::log {

enum class Level : int {
    Emergency = 0,
    Alert = 1,
    Critical = 2,
    Error = 3,
    Warning = 4,
    Notice = 5,
    Informational = 6,
    Debug = 7,
};

// One finished line, built at the call: "2025/03/07 10:15:42.318 [E] [file.cpp:57]  text\n".
// Outputs write `text` as is, except the console, which colours the three-byte level tag that
// starts at `tag_pos` (npos for the server's untagged "[HTTP] ..." lines).
struct Line {
    std::string text;
    Level level = Level::Informational;
    std::size_t tag_pos = std::string::npos;
    Clock::time_point time;
};

// A place lines go to. write() is only ever called from one thread at a time.
class Output {
public:
    virtual ~Output() = default;
    virtual std::string_view name() const = 0;
    virtual Status write(const Line& line) = 0;
    virtual void flush() {}
};

// Levelled logger: the threshold is checked at the call, the line is formatted at the call, and
// in asynchronous mode a bounded queue feeds one writer thread that writes to every output.
class Logger {
public:
    explicit Logger(const Clock& clock = system_clock());
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void set_level(int level) { level_.store(level, std::memory_order_relaxed); }
    int level() const { return level_.load(std::memory_order_relaxed); }
    bool enabled(Level l) const { return static_cast<int>(l) <= level(); }

    // The "[file.cpp:57] " tag after the level tag.
    void set_location_tag(bool on) { location_tag_.store(on, std::memory_order_relaxed); }

    void add_output(std::unique_ptr<Output> output);
    void clear_outputs();

    // Switches to a queue of `capacity` lines and one writer thread; a full queue makes the
    // caller wait for room.
    void start_async(std::size_t capacity = 1000);
    // Waits until every queued line has been written and outputs are flushed.
    void flush();
    // Flushes and joins the writer; later lines are written synchronously.
    void stop();

    // How well the writer keeps up: lines queued now, the queue's bound (0 while synchronous),
    // and lines dropped since the start because the queue was full.
    struct Backlog {
        std::size_t queued = 0;
        std::size_t capacity = 0;
        std::uint64_t dropped = 0;
    };
    Backlog backlog() const;

    // Builds the line now (time, tags, text) and queues it. The caller has checked enabled().
    void write(Level level, std::string_view source_file, int source_line,
               const std::string& message);
    // The same, for threads that must never wait (the I/O threads): when the queue is full the
    // line is dropped and counted, and the writer reports the count with its next line.
    void write_nowait(Level level, const std::string& message);
    // The same with the location tag of write(), for lines of a system's own code that runs on
    // an I/O thread.
    void write_nowait(Level level, std::string_view source_file, int source_line,
                      const std::string& message);

    // A server line without a level tag, written whatever the threshold: "<time> <text>\n".
    // The caller passes the whole text, "[HTTP] " and the message. Never waits for room in the
    // queue (server lines come from I/O threads): a full queue drops the line and counts it, as
    // write_nowait does.
    void write_untagged_nowait(const std::string& text);

    // Builds the text of a line; exposed for tests.
    static std::string format_line(Clock::time_point time, Level level,
                                   std::string_view source_file, int source_line, bool location_tag,
                                   std::string_view message);

private:
    struct State;
    void enqueue(Line line, bool may_wait = true);
    // A line with the level tag (and the location tag when a source file is named and the
    // tag is on), or one with the time only.
    Line tagged_line(Level level, std::string_view source_file, int source_line,
                     std::string_view message) const;
    Line untagged_line(std::string_view text) const;

    const Clock& clock_;
    std::atomic<int> level_{7};
    std::atomic<bool> location_tag_{false};
    std::unique_ptr<State> state_;
};

// Where the level tag starts in a tagged line: after "yyyy/mm/dd hh:mm:ss.mmm ".
inline constexpr std::size_t kTagPos = 24;

// "yyyy/mm/dd hh:mm:ss.mmm" in local time, milliseconds truncated.
std::string format_time(Clock::time_point time);

// Text from outside (request bodies, keys, URLs) made safe for one log line: CR and LF are
// escaped as \r and \n, the other C0 controls and DEL as \xNN, and text beyond `limit`
// bytes is cut with a note of its full length.
std::string outside_text(std::string_view text, std::size_t limit = 64 * platform::kKiB);

// The process-wide logger. It starts without outputs and with a threshold of 7.
Logger& logger();

// The console output: the same line with the level tag wrapped in its colour code.
std::unique_ptr<Output> make_console_output();

// The second console logger: "<time> <coloured [W]>  <message>" to standard output, no
// threshold, no file. Used only for "stop...".
void console_warning(std::string_view message);

// The three-byte tag of a level ("[E]") and its console colour code ("1;31").
std::string_view level_tag(Level level);
std::string_view level_colour(Level level);

} // namespace platform::log

#define GB_LOG_AT(lvl, ...)                                                                        \
    do {                                                                                           \
        auto& gb_logger_ = ::platform::log::logger();                                              \
        if (gb_logger_.enabled(lvl)) {                                                             \
            gb_logger_.write(lvl, __FILE__, __LINE__, ::fmt::format(__VA_ARGS__));                 \
        }                                                                                          \
    } while (false)

// For code on a thread that must never wait: a full queue drops the line (and counts it).
#define LOG_INFO_NOWAIT(...)                                                                       \
    do {                                                                                           \
        auto& gb_logger_ = ::platform::log::logger();                                              \
        if (gb_logger_.enabled(::platform::log::Level::Informational)) {                           \
            gb_logger_.write_nowait(::platform::log::Level::Informational, __FILE__, __LINE__,     \
                                    ::fmt::format(__VA_ARGS__));                                   \
        }                                                                                          \
    } while (false)

#define LOG_CRITICAL(...) GB_LOG_AT(::platform::log::Level::Critical, __VA_ARGS__)
#define LOG_ERROR(...) GB_LOG_AT(::platform::log::Level::Error, __VA_ARGS__)
#define LOG_INFO(...) GB_LOG_AT(::platform::log::Level::Informational, __VA_ARGS__)
