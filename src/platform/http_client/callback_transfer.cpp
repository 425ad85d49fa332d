#include "platform/http_client/callback_transfer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/core/sizes.h"
#include "platform/core/text.h"

namespace platform::http_client::callback {

namespace {

// Of a redirect's body, only this much is read (and dropped); beyond it the connection is given
// up instead.
constexpr std::size_t kMaxSkippedRedirectBody = 64 * platform::kKiB;

bool is_redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_name(std::string_view line, std::size_t colon, std::string_view name) {
    return colon == name.size() && ascii_lower(line.substr(0, colon)) == name;
}

} // namespace

bool ReplyReader::header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
        status = 0;
        location.clear();
        head_done = false;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            const std::string_view code = line.substr(space + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), status);
        }
        return true;
    }
    if (head_done) {
        return true; // trailers of a chunked body
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        // The end of a head; an interim response's is followed by the real one.
        head_done = status >= 200;
        redirect = head_done && is_redirect_status(status) && !location.empty();
        return true;
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && is_name(line, colon, "location")) {
        location = std::string(trim_blanks(line.substr(colon + 1)));
    }
    return true;
}

bool ReplyReader::body_bytes(const char* data, std::size_t n) {
    if (redirect) {
        skipped += n;
        return skipped <= kMaxSkippedRedirectBody;
    }
    const std::size_t room = max_body - body.size();
    body.append(data, std::min(n, room));
    return n <= room;
}

size_t on_header(char* data, size_t size, size_t count, void* reader) {
    const size_t n = size * count;
    return static_cast<ReplyReader*>(reader)->header_line(std::string_view(data, n)) ? n : 0;
}

size_t on_body(char* data, size_t size, size_t count, void* reader) {
    const size_t n = size * count;
    return static_cast<ReplyReader*>(reader)->body_bytes(data, n) ? n : 0;
}

int on_connection(void* transfer, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(transfer);
    if (t.connection == Transfer::Connection::Waiting) {
        t.gate->connected(t.origin, Clock::now());
        t.connection = Transfer::Connection::Busy;
    }
    return CURL_PREREQFUNC_OK;
}

curl_socket_t on_open_socket(void* transfer, curlsocktype, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(transfer);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) {
        return CURL_SOCKET_BAD;
    }
    t.gate->socket_opened(t.origin, fd);
    return fd;
}

int on_close_socket(void* gate, curl_socket_t fd) {
    static_cast<ConnectionGate*>(gate)->socket_closed(fd);
    return ::close(fd);
}

} // namespace platform::http_client::callback
