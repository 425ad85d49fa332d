/*
 * Keeps a cache directory in step with the purges published on a NATS stream. The free functions
 * turn a list of cache files into message texts and back, and keep the last applied sequence in a
 * file under the cache root. PurgeReader runs one thread that sets up the stream and a reader on
 * it, fetches batches, removes the named files from the cache and then writes the sequence down.
 * Because removal comes before that write, a process that dies between them repeats purges at the
 * next start instead of missing them.
 */
#include "service/intake/purge_stream.h"

#include <optional>

#include "platform/core/text.h"
#include "platform/log/logger.h"
#include "service/cache/cache_store.h"
#include "tool/atomic_file.h"
#include "tool/util.h"

namespace service {

namespace {

// How long one fetch waits for a purge: also how soon a stop is seen.
constexpr std::chrono::milliseconds kFetchWait{1000};
// Pause after a failed set-up or read before the next attempt.
constexpr std::chrono::milliseconds kRetryPause{1000};
// Also how many purges can share one write of the sequence file, which follows the whole batch.
constexpr int kBatch = 64;
// A sequence file is a number and a line break.
constexpr std::size_t kSequenceFileLimit = 64;

} // namespace

// Each message is the label line followed by one file per line. A message is closed when the next
// file and its line break would take it over the limit, and the next one starts with the label
// again. No files give no messages.
std::vector<std::string> purge_messages(std::string_view label,
                                        const std::vector<std::string>& files) {
    std::string head;
    // The first line break ends the label for the parser, so a label "a\nb" is sent as "a b";
    // otherwise "b" would be read as a file name.
    for (char c : label.substr(0, 1024)) {
        head += c == '\n' || c == '\r' ? ' ' : c;
    }
    head += '\n';
    std::vector<std::string> messages;
    std::string message;
    for (const auto& file : files) {
        if (!message.empty() && message.size() + file.size() + 1 > kPurgeMessageLimit) {
            messages.push_back(std::move(message));
            // A moved-from string has no promised content; clearing it makes the test below start
            // a new message with the label.
            message.clear();
        }
        if (message.empty()) {
            message = head;
        }
        message += file;
        message += '\n';
    }
    if (!message.empty()) {
        messages.push_back(std::move(message));
    }
    return messages;
}

platform::Result<PurgeMessage> parse_purge_message(std::string_view text) {
    // The first file is added to the label line without a size check, so a message may pass the
    // limit by that line: up to 1024 label bytes and a line break.
    if (text.size() > kPurgeMessageLimit + 1024 + 1) {
        return platform::fail("purge message too long");
    }
    PurgeMessage message;
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) {
        return platform::fail("purge message without a first line");
    }
    message.label = std::string(text.substr(0, eol));
    for (std::string_view rest = text.substr(eol + 1); !rest.empty();) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) {
            continue;
        }
        // One foreign name refuses the whole message, so none of its files reach the cache's
        // remove.
        if (!is_cache_file_name(line)) {
            return platform::fail("purge message names something other than a cache file: " +
                                  platform::log::outside_text(line, 128));
        }
        message.files.emplace_back(line);
    }
    return message;
}

std::string purge_sequence_path(const std::string& root_path) {
    return cache_root(root_path) + "/.purge_sequence";
}

// Returns 0, meaning nothing applied yet, when the file is unreadable, too long or holds no
// positive number; the reader then starts at sequence 1.
std::uint64_t read_purge_sequence(const std::string& path) {
    auto content = tool::GetFileContents(path);
    if (!content || content->size() > kSequenceFileLimit) {
        return 0;
    }
    const auto value = platform::parse_decimal(platform::trim_space(*content));
    return value && *value > 0 ? static_cast<std::uint64_t>(*value) : 0;
}

platform::Status write_purge_sequence(const std::string& path, std::uint64_t sequence) {
    return tool::replace_file_contents(path, std::to_string(sequence) + "\n");
}

PurgeReader::PurgeReader(platform::nats::Client& client, PurgeReaderSettings settings,
                         std::function<void()> caught_up)
    : client_(client), settings_(std::move(settings)), caught_up_(std::move(caught_up)),
      sequence_path_(purge_sequence_path(settings_.root_path)) {}

PurgeReader::~PurgeReader() {
    stop();
}

void PurgeReader::start() {
    (void)tool::CheckDir(cache_root(settings_.root_path));
    // Read before the thread exists, as the thread uses and advances it without a lock.
    applied_ = read_purge_sequence(sequence_path_);
    thread_ = std::thread([this] { read_loop(); });
}

void PurgeReader::stop() {
    {
        // Set under the mutex, so that a wait that has just tested the flag cannot miss the
        // wake-up and sleep on.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool PurgeReader::wait_stopping(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return stop_cv_.wait_for(lock, wait, [this] { return stopping_; });
}

// A message that cannot be parsed is logged and dropped. The caller counts it as applied all the
// same, so it is not fetched again and does not hold up those behind it.
void PurgeReader::apply(std::string_view data, std::uint64_t sequence) {
    auto message = parse_purge_message(data);
    if (!message) {
        LOG_ERROR("Purge message skipped:stream {} sequence {}: {}", settings_.stream, sequence,
                  message.error().message);
        return;
    }
    const std::size_t removed = settings_.cache->remove(message->files);
    if (removed > 0) {
        LOG_INFO("Purged {} proxy cache files of {} (stream {} sequence {})", removed,
                 platform::log::outside_text(message->label), settings_.stream, sequence);
    }
}

void PurgeReader::read_loop() {
    std::optional<platform::nats::PullConsumer> reader;
    // Caught up once everything up to this sequence is applied (or a fetch finds nothing).
    std::uint64_t target = 0;
    bool caught_up = false;
    std::string last_error;
    const auto report = [&last_error](const std::string& error) {
        if (error != last_error) {
            LOG_ERROR("NATS purge reader error:{}", error);
            last_error = error;
        }
    };
    while (!wait_stopping(std::chrono::milliseconds(0))) {
        if (!client_.connected()) {
            wait_stopping(std::chrono::milliseconds(200));
            continue;
        }
        if (!reader) {
            // Limits retention keeps messages after they are read, so every instance can read
            // every purge at its own pace.
            auto stream = client_.ensure_stream({.name = settings_.stream,
                                                 .subject = settings_.stream,
                                                 .replicas = settings_.replicas,
                                                 .retention = platform::nats::Retention::limits,
                                                 .max_age = settings_.max_age});
            if (!stream) {
                report(stream.error().message);
                wait_stopping(kRetryPause);
                continue;
            }
            for (const auto& difference : stream->differences) {
                LOG_INFO("NATS stream {} is used as it is, although its {}", settings_.stream,
                         difference);
            }
            // With 500 applied here and a stream ending at 20, reading would start at 501 and new
            // purges up to 500 would be passed over; from 0 it starts at 1.
            if (applied_ > stream->last_sequence) {
                LOG_INFO("NATS stream {} ends at sequence {}, before the {} applied here: it "
                         "was made anew and is read from its start",
                         settings_.stream, stream->last_sequence, applied_);
                applied_ = 0;
            }
            auto made = client_.reader({.stream = settings_.stream,
                                        .subject = settings_.stream,
                                        .start_sequence = applied_ + 1});
            if (!made) {
                report(made.error().message);
                wait_stopping(kRetryPause);
                continue;
            }
            reader = std::move(*made);
            last_error.clear();
            // A reader made again after catching up leaves the target alone; one made before that
            // takes the stream's newer end.
            if (!caught_up) {
                target = stream->last_sequence;
                LOG_INFO("NATS purge stream {} read from sequence {}", settings_.stream,
                         applied_ + 1);
            }
        }
        auto messages = reader->fetch(kBatch, kFetchWait);
        if (!messages) {
            // The consumer may have gone with the connection: make a new one from where we are.
            report(messages.error().message);
            reader.reset();
            wait_stopping(std::chrono::milliseconds(200));
            continue;
        }
        const std::uint64_t before = applied_;
        for (const auto& message : *messages) {
            if (message.stream_sequence() <= applied_) {
                continue; // already applied before a new consumer started
            }
            apply(message.data(), message.stream_sequence());
            applied_ = message.stream_sequence();
        }
        if (applied_ != before) {
            if (auto written = write_purge_sequence(sequence_path_, applied_); !written) {
                report(written.error().message);
            }
        }
        // An empty fetch counts too, because the messages up to the target may have expired and
        // never arrive. The callback runs once, on this thread, so it must not call stop(), which
        // would join the thread from itself.
        if (!caught_up && (messages->empty() || applied_ >= target)) {
            caught_up = true;
            if (caught_up_) {
                caught_up_();
            }
            LOG_INFO("NATS purge stream {} applied up to sequence {}", settings_.stream, applied_);
        }
    }
}

} // namespace service
