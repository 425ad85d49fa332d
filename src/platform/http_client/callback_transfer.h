#pragma once

// One callback POST under way and curl's callbacks for it: internal to the callback sender.

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "platform/http_client/callback_sender.h"
#include "platform/http_client/connection_gate.h"
#include "platform/http_client/curl_handles.h"
#include "platform/http_client/reply_reader.h"

namespace platform::http_client::callback {

using Clock = std::chrono::steady_clock;

struct Job {
    std::string url;
    std::string body;
    CallbackSender::Done done;
    std::string origin; // of the URL; empty when it does not parse
};

// One POST under way, through its redirects. Owned by the loop; curl holds a pointer to it.
struct Transfer {
    enum class Connection { None, Waiting, Busy };

    Job job;
    Clock::time_point deadline;
    int requests = 0;                         // sent so far, the current one included
    std::string url;                          // of the current request
    bool post = true;                         // false once a redirect turned it into a GET
    std::string origin;                       // of the current request
    Connection connection = Connection::None; // of the current request
    ConnectionGate* gate = nullptr;
    EasyHandle easy;
    HeaderList headers;
    ReplyReader reader;
    char error[CURL_ERROR_SIZE] = {};
};

// CURLOPT_PREREQFUNCTION with the Transfer: the request has a connection, new or reused.
int on_connection(void* transfer, char*, char*, int, int);

// CURLOPT_OPENSOCKETFUNCTION with the Transfer: curl's sockets for connections, made here so
// that the gate can count them per host (and so that they are closed on exec).
curl_socket_t on_open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);

// CURLOPT_CLOSESOCKETFUNCTION with the ConnectionGate, which must outlive the multi handle's
// connections: called for every socket of a connection, whichever request closes it.
int on_close_socket(void* gate, curl_socket_t fd);

} // namespace platform::http_client::callback
