#pragma once

#include "core/result.h"

namespace host::service {

// Runs the service in the foreground, as systemd starts it: the service main
// on this thread and the stop control (SIGTERM, SIGINT) on a thread of its
// own, reports to systemd when $NOTIFY_SOCKET names its socket. Returns once
// the service has stopped: an error when the control could not be set up or
// the service failed (serviceMain). Run by hand, without systemd, a failure is
// also printed on standard error: the log sinks are not the terminal. A failure
// on the file system names the service's folder that cannot be made or
// written, there and in the log. Call it on the main thread before any other
// thread exists: the threads it starts must inherit the blocked stop signals.
[[nodiscard]] core::Result<> runServiceDispatcher();

}  // namespace host::service
