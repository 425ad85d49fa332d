#pragma once

#include <cstddef>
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
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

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
};

// What an action answers. A reply without Content-Type gets one sniffed from its first bytes.
struct Response {
    int status = 200;
    Headers headers;
    std::string body;

    static Response empty(int status) {
        Response r;
        r.status = status;
        return r;
    }
};

} // namespace platform::http
