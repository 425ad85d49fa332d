#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name.
    void set(std::string name, std::string value);
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    void remove(std::string_view name);
    // Drops every field; the list keeps its room for the next request.
    void clear() { fields_.clear(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    // The fields, moved out: the headers are left empty.
    std::vector<std::pair<std::string, std::string>> take_fields() {
        return std::exchange(fields_, {});
    }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Form values in order: for a URL-encoded body of POST, PUT or PATCH the body's values come
// before the query's, multipart values after them.
class FormValues {
public:
    void add(std::string name, std::string value);
    // The first value of the field, or nothing.
    std::optional<std::string_view> first(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& values() const { return values_; }
    void clear() { values_.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> values_;
};

// What an action sees of a request. It never sees a socket.
struct Request {
    std::string method;
    // The request target exactly as the client sent it: path with its own escapes, "?", raw query.
    std::string target;
    // The percent-decoded path, used for routing.
    std::string path;
    // The text after the first "?", undecoded; empty when there is none.
    std::string raw_query;
    Headers headers;
    std::string client_address;
    FormValues form;
    // The body as read under the route's limit; empty when form parsing used it up.
    std::string body;
    // True when the body was longer than the route's limit and was cut there.
    bool body_truncated = false;
    // Set by the server when the client closes or resets its connection while the action runs;
    // null when nobody watches (requests built by hand).
    std::shared_ptr<const std::atomic<bool>> client_gone;

    // Whether the client has gone, so that long work on its behalf (a fetch) can stop early.
    bool cancelled() const { return client_gone && client_gone->load(std::memory_order_relaxed); }
    // Empties the request for the next one on the connection, keeping the room its texts had
    // (a large body's memory goes).
    void clear();
};

// A slice of an open file sent as a reply body, read in windows while it is written: a large
// file never sits in memory. The holder keeps the descriptor open until the write is done.
struct FileSlice {
    std::shared_ptr<const void> holder;
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// What an action answers. A reply without Content-Type gets one sniffed from its first bytes.
// The body is `body`, or `file` when that is set (never compressed, never sniffed).
struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileSlice> file;
    // Held with the reply until its last byte is written or it is dropped: what the body's
    // memory is charged to, for instance. May be empty.
    std::shared_ptr<void> held;
    // Set by failed(): the action could not do its work. The server answers it as it answers an
    // action that crashed (critical log lines, an empty 500) instead of sending this reply.
    std::optional<std::string> failure;

    static Response empty(int status) {
        Response r;
        r.status = status;
        return r;
    }
    static Response failed(std::string what) {
        Response r = empty(500);
        r.failure = std::move(what);
        return r;
    }
};

} // namespace platform::http
