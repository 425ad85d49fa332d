#pragma once

namespace platform::service_control {

// Tells systemd that start-up is complete (a Type=notify unit counts as started only then).
// Does nothing when the process was not started by systemd.
void notify_ready();

// Tells systemd that the service is shutting down. Does nothing outside systemd.
void notify_stopping();

// Whether systemd started this process: it set NOTIFY_SOCKET or INVOCATION_ID.
bool under_service_manager();

} // namespace platform::service_control
