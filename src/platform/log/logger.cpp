/*
 * Turns messages into timestamped lines and passes them to the outputs, on the calling thread or,
 * after start_async(), through a bounded queue emptied by one writer thread. The public write
 * methods build a line and give it to enqueue(), which queues it, waits for room, drops it or
 * writes it directly. One mutex guards the queue and its flags, another the outputs; the writer
 * lets go of the first before it takes the second, so a slow output does not block access to the
 * queue. stop() empties the queue and returns to direct writing.
 */
#include "platform/log/logger.h"

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform::log {

namespace {

// Both tables are indexed by the number of the level, so their order must follow the values of
// Level.
constexpr std::string_view kTags[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};
constexpr std::string_view kColours[] = {"1;37", "1;36", "1;35", "1;31",
                                         "1;33", "1;32", "1;34", "1;44"};

// Clamps to the tables: a level of 9 gets the last entry, a negative one the first.
std::size_t level_index(Level level) {
    const int i = static_cast<int>(level);
    return i < 0 ? 0 : i > 7 ? 7 : static_cast<std::size_t>(i);
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string_view level_tag(Level level) {
    return kTags[level_index(level)];
}
std::string_view level_colour(Level level) {
    return kColours[level_index(level)];
}

std::string format_time(Clock::time_point time) {
    const auto since_epoch = time.time_since_epoch();
    // Rounds down rather than towards zero, so the milliseconds are never negative: 0.25 s before
    // the epoch becomes second -1 and 750 ms.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
    const auto t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
    ::localtime_r(&t, &local);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:03}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       millis);
}

// The time takes 23 characters and a blank follows, so the tag starts at index 24; tagged_line()
// records that place as `kTagPos`, and the two must agree. Without a location two blanks stand
// between tag and message.
std::string Logger::format_line(Clock::time_point time, Level level, std::string_view source_file,
                                int source_line, bool location_tag, std::string_view message) {
    std::string line = format_time(time);
    line += ' ';
    line += level_tag(level);
    line += ' ';
    if (location_tag) {
        line += fmt::format("[{}:{}] ", base_name(source_file), source_line);
    }
    line += ' ';
    line += message;
    line += '\n';
    return line;
}

// The writer side: the outputs, and the queue with its single writer thread once asynchronous.
struct Logger::State {
    // Guards `outputs`; held while a line is written, so outputs see one writer at a time.
    std::mutex outputs_mutex;
    std::vector<std::unique_ptr<Output>> outputs;

    // Guards the fields from here to `writer`, and is not held while an output writes.
    std::mutex queue_mutex;
    // Wakes the writer; `has_room` wakes callers waiting to queue a line, and `drained` wakes
    // flush().
    std::condition_variable has_lines;
    std::condition_variable has_room;
    std::condition_variable drained;
    std::deque<Line> queue;
    std::size_t capacity = 0;
    bool async = false;
    bool stopping = false;
    bool writing = false;            // the writer holds a line taken from the queue
    std::size_t dropped = 0;         // lines of non-waiting callers that found the queue full
    std::uint64_t dropped_total = 0; // the same since the start, never reset
    std::thread writer;

    void write_to_outputs(const Line& line) {
        std::lock_guard lock(outputs_mutex);
        for (const auto& output : outputs) {
            // The failure goes to standard error, since logging it would lead back to the same
            // output. The other outputs still get the line.
            if (auto st = output->write(line); !st) {
                // The line is lost for this output only.
                std::fprintf(stderr, "log output %.*s: write failed: %s\n",
                             static_cast<int>(output->name().size()), output->name().data(),
                             st.error().message.c_str());
            }
        }
    }

    void flush_outputs() {
        std::lock_guard lock(outputs_mutex);
        for (const auto& output : outputs) {
            output->flush();
        }
    }

    void run_writer() {
        std::unique_lock lock(queue_mutex);
        for (;;) {
            has_lines.wait(lock, [&] { return !queue.empty() || stopping; });
            if (queue.empty()) {
                return; // stopping, and every queued line is written
            }
            Line line = std::move(queue.front());
            queue.pop_front();
            // Tells flush() that an empty queue does not yet mean that everything is written.
            writing = true;
            // Read and reset under the lock, so each dropped line is reported once. Lines are
            // dropped only when the queue is full, so at least one more line is always taken
            // afterwards to carry the report.
            const std::size_t lost = std::exchange(dropped, 0);
            has_room.notify_one();
            lock.unlock();
            write_to_outputs(line);
            if (lost > 0) {
                Line note;
                note.time = line.time;
                note.level = Level::Error;
                note.text = format_time(note.time) + " [HTTP] " + std::to_string(lost) +
                            " log lines dropped: the log queue was full\n";
                // Written directly, past the queue, which may be full again.
                write_to_outputs(note);
            }
            lock.lock();
            writing = false;
            if (queue.empty()) {
                drained.notify_all();
            }
        }
    }
};

Logger::Logger(const Clock& clock) : clock_(clock), state_(std::make_unique<State>()) {}

Logger::~Logger() {
    stop();
}

void Logger::add_output(std::unique_ptr<Output> output) {
    std::lock_guard lock(state_->outputs_mutex);
    state_->outputs.push_back(std::move(output));
}

void Logger::clear_outputs() {
    std::lock_guard lock(state_->outputs_mutex);
    state_->outputs.clear();
}

// Does nothing while a writer exists. A capacity of 0 becomes 1, as a queue without room would
// keep waiting callers blocked.
void Logger::start_async(std::size_t capacity) {
    std::lock_guard lock(state_->queue_mutex);
    if (state_->async || state_->writer.joinable()) {
        return;
    }
    state_->capacity = capacity == 0 ? 1 : capacity;
    state_->stopping = false;
    state_->async = true;
    state_->writer = std::thread([state = state_.get()] { state->run_writer(); });
}

// Must not be called on the writer thread, where `writing` would stay true and the wait would
// never end. Lines that others queue meanwhile prolong the wait.
void Logger::flush() {
    {
        std::unique_lock lock(state_->queue_mutex);
        state_->drained.wait(lock, [&] { return state_->queue.empty() && !state_->writing; });
    }
    state_->flush_outputs();
}

void Logger::stop() {
    std::thread writer;
    {
        std::lock_guard lock(state_->queue_mutex);
        if (!state_->writer.joinable()) {
            return;
        }
        // Queued lines are still written: the writer drains the queue before it ends.
        state_->stopping = true;
        // Makes callers that wait for room give up on the queue and write their line themselves.
        state_->async = false;
        // Moved out under the lock, so of several callers only one joins the thread; the others
        // return at once.
        writer = std::move(state_->writer);
    }
    state_->has_lines.notify_all();
    state_->has_room.notify_all();
    // Joined without the lock, which the writer needs to empty the queue.
    writer.join();
    {
        std::lock_guard lock(state_->queue_mutex);
        state_->stopping = false;
    }
    state_->drained.notify_all();
    state_->flush_outputs();
}

Logger::Backlog Logger::backlog() const {
    std::lock_guard lock(state_->queue_mutex);
    // A capacity of 0 tells the caller that lines are written directly.
    return {state_->queue.size(), state_->async ? state_->capacity : 0, state_->dropped_total};
}

// With a capacity of 2 and two lines queued, a caller that may not wait loses its line, while one
// that may sleeps until the writer takes a line. In synchronous mode both write on their own
// thread.
void Logger::enqueue(Line line, bool may_wait) {
    {
        std::unique_lock lock(state_->queue_mutex);
        if (state_->async && !may_wait) {
            if (state_->queue.size() >= state_->capacity) {
                ++state_->dropped;
                ++state_->dropped_total;
                return;
            }
            state_->queue.push_back(std::move(line));
            state_->has_lines.notify_one();
            return;
        }
        if (state_->async) {
            state_->has_room.wait(
                lock, [&] { return !state_->async || state_->queue.size() < state_->capacity; });
            // Asked again because stop() may have ended the wait; the line is then written
            // directly, after the lock is released.
            if (state_->async) {
                state_->queue.push_back(std::move(line));
                state_->has_lines.notify_one();
                return;
            }
        }
    }
    // Synchronous mode (before start-up, or after stop()).
    state_->write_to_outputs(line);
}

Line Logger::tagged_line(Level level, std::string_view source_file, int source_line,
                         std::string_view message) const {
    Line line;
    line.time = clock_.now();
    line.level = level;
    line.text =
        format_line(line.time, level, source_file, source_line,
                    !source_file.empty() && location_tag_.load(std::memory_order_relaxed), message);
    line.tag_pos = kTagPos;
    return line;
}

Line Logger::untagged_line(std::string_view text) const {
    Line line;
    line.time = clock_.now();
    line.text = format_time(line.time) + " " + std::string(text) + "\n";
    return line;
}

void Logger::write(Level level, std::string_view source_file, int source_line,
                   const std::string& message) {
    // Unlike write_nowait(), this does not test whether the level is enabled.
    enqueue(tagged_line(level, source_file, source_line, message));
}

void Logger::write_untagged_nowait(const std::string& text) {
    enqueue(untagged_line(text), false);
}

void Logger::write_nowait(Level level, const std::string& message) {
    // The empty file name leaves out the location tag.
    write_nowait(level, {}, 0, message);
}

void Logger::write_nowait(Level level, std::string_view source_file, int source_line,
                          const std::string& message) {
    if (enabled(level)) {
        enqueue(tagged_line(level, source_file, source_line, message), false);
    }
}

// Keeps foreign text on one line. The limit counts input bytes before escaping, so the result can
// be longer: a, LF, b, c, d with a limit of 3 gives a\nb... (cut, 5 bytes in all).
std::string outside_text(std::string_view text, std::size_t limit) {
    const std::string_view shown = text.substr(0, limit);
    std::string out;
    out.reserve(shown.size() + 16);
    // Unsigned, so that bytes from 0x80 up are not taken for negative control characters and UTF-8
    // passes unchanged.
    for (unsigned char c : shown) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\x{:02x}", c);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    if (shown.size() < text.size()) {
        out += fmt::format("... (cut, {} bytes in all)", text.size());
    }
    return out;
}

// As the destructor never runs for this instance, lines still queued at exit are sure to be
// written only if stop() or flush() is called first.
Logger& logger() {
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static auto* instance = new Logger();
    return *instance;
}

} // namespace platform::log
