#include "platform/service_control/readiness.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>

namespace platform::service_control {

// sd_notify returns 0 without a notification socket, so outside systemd these cost nothing. A
// failure to notify is not ours to handle: systemd's start timeout covers a lost READY=1.
void notify_ready() {
    static_cast<void>(::sd_notify(0, "READY=1"));
}

void notify_stopping() {
    static_cast<void>(::sd_notify(0, "STOPPING=1"));
}

bool under_service_manager() {
    return std::getenv("NOTIFY_SOCKET") != nullptr || std::getenv("INVOCATION_ID") != nullptr;
}

} // namespace platform::service_control
