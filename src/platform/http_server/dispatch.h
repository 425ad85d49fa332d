#pragma once

#include <string_view>

#include "platform/http_server/server.h"

namespace platform::http {

// Runs a route's action on a complete request: fills the form values (using up a form body),
// calls the handler and answers a failed reply (Response::failed) or an exception that escapes
// the handler with the critical log lines and an empty 500 (an error page in the "dev" run mode).
Response run_action(const Route& route, Request& request, std::string_view run_mode);

} // namespace platform::http
