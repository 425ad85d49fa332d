/*
 * Hooks that curl calls during a callback POST, through which the connection gate learns when a
 * request gets its connection and when a socket opens or closes.
 */
#include "platform/http_client/callback_transfer.h"

#include <sys/socket.h>
#include <unistd.h>

namespace platform::http_client::callback {

int on_connection(void* transfer, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(transfer);
    // A request leaves the waiting count only once; a second call for the same request would
    // otherwise add it to the busy count again.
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
