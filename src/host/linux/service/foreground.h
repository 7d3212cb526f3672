#pragma once

#include "core/result.h"

namespace host::service {

// Runs the service in the foreground, as systemd starts it, until SIGTERM or
// SIGINT asks it to stop. Call it on the main thread before any other thread
// exists: the threads it starts must inherit the blocked stop signals.
[[nodiscard]] core::Result<> runService();

}  // namespace host::service
