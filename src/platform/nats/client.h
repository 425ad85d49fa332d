#pragma once

// A small JetStream client over the NATS C client: one connection that reconnects by itself,
// stream and durable pull consumer set-up, publishing with the server's acknowledgement, and
// messages acknowledged one by one. Knows nothing of what the messages carry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace platform::nats {

struct ConnectSettings {
    // nats://host:port or tls://host:port; the client picks among them and moves on when one
    // goes away.
    std::vector<std::string> servers;
    std::string name; // shown by the server for this connection
    // Credentials: a creds file (JWT and seed), else a token, else a user and password.
    std::string creds_file;
    std::string token;
    std::string user;
    std::string password;
    std::chrono::milliseconds connect_timeout{2000};
    // Longest pause between reconnection attempts; the pause doubles from 100 ms up to it.
    std::chrono::milliseconds max_reconnect_wait{5000};
    // Time limit of each JetStream API request (stream and consumer look-ups, confirmed
    // acknowledgements).
    std::chrono::milliseconds api_timeout{5000};
    // A link that answers no ping for `max_pings_out` intervals is taken for dead and
    // reconnected: a cut cable shows no error by itself.
    std::chrono::milliseconds ping_interval{3000};
    int max_pings_out = 2;
};

// A JetStream message taken from a pull consumer. Move-only; acknowledges nothing by itself.
// Not safe for concurrent use: callers that ack from one thread and signal progress from
// another serialise the calls.
class Message {
public:
    Message();
    Message(Message&&) noexcept;
    Message& operator=(Message&&) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    std::string_view data() const;
    std::uint64_t stream_sequence() const;
    // 1 for the first delivery.
    std::uint64_t deliveries() const;

    // Acknowledges and waits for the server's confirmation: an error when none came (the
    // connection is down, or no answer within the API time limit).
    Status ack();
    // Another consumer (or this one) gets it again at once / after `delay`.
    Status nak();
    Status nak_after(std::chrono::milliseconds delay);
    // Restarts the server's acknowledgement wait for a message still being worked on.
    Status in_progress();
    // Never delivered again.
    Status term();

    struct Impl;

private:
    explicit Message(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class PullConsumer;
};

// A subscription to a durable pull consumer.
class PullConsumer {
public:
    PullConsumer();
    PullConsumer(PullConsumer&&) noexcept;
    PullConsumer& operator=(PullConsumer&&) noexcept;
    PullConsumer(const PullConsumer&) = delete;
    PullConsumer& operator=(const PullConsumer&) = delete;
    ~PullConsumer();

    // Up to `batch` messages, waiting at most `wait` when none is there (then an empty list).
    Result<std::vector<Message>> fetch(int batch, std::chrono::milliseconds wait);

    struct Impl;

private:
    explicit PullConsumer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class Client;
};

enum class Retention {
    // A message goes once a consumer has acknowledged it.
    work_queue,
    // Messages stay, for every reader, until they are older than the stream's max age.
    limits,
};

struct StreamSpec {
    std::string name;
    std::string subject;
    // Copies the servers of a cluster keep; applied when the stream is made.
    int replicas = 1;
    Retention retention = Retention::work_queue;
    // With limits retention: how long a message is kept; zero keeps it without an age limit.
    // Applied when the stream is made, and to an existing stream whose max age differs.
    std::chrono::milliseconds max_age{0};
};

// What ensure_stream found: a stream made now, or an existing one and how its settings differ
// from the spec (file storage, the retention, the subject, the replicas); it is used as it is.
// The sequences of its first and last stored message (0 when it holds none).
struct StreamReport {
    bool created = false;
    std::vector<std::string> differences;
    std::uint64_t first_sequence = 0;
    std::uint64_t last_sequence = 0;
};

// An ephemeral consumer of this connection alone: it reads every message of `subject` from
// `start_sequence` on (from the first stored one when that is gone, or when it is 0), and
// nothing is acknowledged. The server drops it after `inactive` without a fetch.
struct ReaderSpec {
    std::string stream;
    std::string subject;
    std::uint64_t start_sequence = 0;
    std::chrono::milliseconds inactive{30000};
};

struct ConsumerSpec {
    std::string stream;
    std::string durable;
    std::string subject;
    // How long the server waits for an acknowledgement before it delivers a message again.
    std::chrono::milliseconds ack_wait{120000};
};

// A bound durable consumer: made now, or an existing one and how its settings differ from the
// spec (explicit acknowledgement, the ack wait, the subject); it is used as it is.
struct BoundConsumer {
    PullConsumer consumer;
    bool created = false;
    std::vector<std::string> differences;
};

class Client {
public:
    // Connection state changes, called on the client library's threads or the client's own
    // dialer. Must not block.
    struct Events {
        std::function<void()> connected;
        std::function<void()> disconnected;
        // A connection attempt failed; `reason` is the server's answer (an authentication
        // error, say) or why no server answered.
        std::function<void(const std::string& reason)> refused;
    };

    // Makes a first connection attempt and returns: when it fails (no server answers, or one
    // refuses the credentials), the client keeps trying in the background with the same backoff
    // as reconnecting, and so it does whenever the connection is closed under it (the library
    // gives up on a server that refuses the credentials twice). A setting the client refuses
    // (a bad URL, an unreadable creds file) is an error.
    static Result<std::unique_ptr<Client>> connect(const ConnectSettings& settings, Events events);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const;
    // The server's max_payload (0 before the first connection).
    std::int64_t max_payload() const;

    Result<StreamReport> ensure_stream(const StreamSpec& spec);
    // Looks the durable consumer up, creates it (explicit acknowledgement, every message from
    // the start of the stream) when missing, and subscribes to it.
    Result<BoundConsumer> pull_consumer(const ConsumerSpec& spec);
    // Makes an ephemeral reader (see ReaderSpec) and subscribes to it.
    Result<PullConsumer> reader(const ReaderSpec& spec);

    // Publishes `data` and waits up to `wait` for JetStream's acknowledgement: on success the
    // message is stored, and its stream sequence is returned. With `expected_stream` set, the
    // server refuses to store it in any other stream (another stream owning the subject).
    // A failure is of kind too_large when `data` is over the server's max_payload, otherwise
    // no_reply (not connected, no acknowledgement in time, or refused by JetStream).
    Result<std::uint64_t> publish(const std::string& subject, std::string_view data,
                                  std::chrono::milliseconds wait,
                                  const std::string& expected_stream = {});

    // Sends what is buffered (acknowledgements) within `wait`.
    Status flush(std::chrono::milliseconds wait);

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The client library's global state; after every client is gone, before the process ends.
void shutdown_library(std::chrono::milliseconds wait);

} // namespace platform::nats
