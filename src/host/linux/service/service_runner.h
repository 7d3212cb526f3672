#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "core/result.h"
#include "host/linux/service/service_status.h"
#include "host/linux/service/stop_event.h"
#include "host/service/device_monitor.h"
#include "host/service/service_core.h"

namespace host::service {

// What the service main and the stop control share.
struct ServiceControl {
    explicit ServiceControl(StatusReporter::Sink sink) : status(std::move(sink)) {}
    StatusReporter status;
    StopEvent stopEvent;
    std::atomic<bool> stopRequested{false};
};

struct ServiceMainOptions {
    // Required.
    ServiceCore* core = nullptr;
    // The monitor of the devices on the core's USB transport; without one the
    // service runs without devices.
    std::function<core::Result<std::unique_ptr<DeviceMonitor>>()> makeMonitor;
    // How often the stop wait looks at the core's state.
    std::chrono::milliseconds pollInterval{1500};
};

// Starts the core, delivers the devices present and their changes, reports
// the state, and on a stop control stops the core. Returns once the service
// has stopped, with the stopped report sent: an error when it did not start
// or when the core aborted, so that the process can end as failed and be
// restarted.
[[nodiscard]] core::Result<> serviceMain(ServiceControl& control, const ServiceMainOptions& options);

// The stop control (SIGTERM, SIGINT). Only the first one counts: the service
// is stopping from then on, and a second stop of the stopped core would end
// the service as failed.
void onStopControl(ServiceControl& control);

}  // namespace host::service
