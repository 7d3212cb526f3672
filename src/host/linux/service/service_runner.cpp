#include "host/linux/service/service_runner.h"

#include "host/linux/service/devices.h"
#include "logg/log.h"

namespace host::service {

void onStopControl(ServiceControl& control) {
    if (control.stopRequested.exchange(true)) return;
    control.status.reportStopRequested();
    control.stopEvent.set();
    control.status.reportCurrentStateAgain();
}

void serviceMain(ServiceControl& control, const ServiceMainOptions& options) {
    ServiceCore& core = *options.core;
    control.status.reportStart();

    std::unique_ptr<DeviceMonitor> monitor;
    if (options.makeMonitor) {
        if (auto made = options.makeMonitor()) {
            monitor = std::move(*made);
        } else {
            logg::logWarning("No USB device notifications ({}); running without devices", made.error().message());
        }
    }

    if (auto ran = core.runService({}); !ran) {
        logg::logAndReturnError(LOGG_HERE, ran.error(), "Failed to runService()");
        control.status.reportStoppedAfterFailure(ran.error());
        return;
    }

    // Started only now: its first reports are the devices present, and the
    // modules must be loaded to receive them.
    if (monitor) {
        auto delivered = monitor->start([&core](const std::string& path, DeviceEvent event) {
            handleDeviceChange(
                path, event, [&](const usb::UsbDeviceId& id) { core.dispatchDeviceArrival(id); },
                [&](const usb::UsbDeviceId& id) { core.dispatchDeviceRemoval(id); });
        });
        if (!delivered) {
            logg::logAndReturnError(LOGG_HERE, delivered.error(), "Failed to enumerate current devices");
            control.status.reportStopping();
            (void)core.stopService();
            control.status.reportStoppedAfterFailure(delivered.error());
            return;
        }
    }

    control.status.reportRunning();
    logg::logInfo("Service Started");

    while (true) {
        if (!control.stopEvent.waitFor(options.pollInterval)) {
            switch (core.getServiceState()) {
            case ServiceState::Stopped:
                logg::logInfo("Service stopped");
                control.status.reportStopped();
                return;
            case ServiceState::Stopping: control.status.reportStopping(); break;
            case ServiceState::Aborted:
                logg::logInfo("Service failed");
                control.status.reportStopped();
                return;
            case ServiceState::Starting:
            case ServiceState::Running: break;
            }
            continue;
        }
        control.stopEvent.reset();
        control.status.reportStopping();
        if (auto stopped = core.stopService(); !stopped) {
            logg::logAndReturnError(LOGG_HERE, stopped.error(), "Failed to request service stop");
            control.status.reportStoppedAfterFailure(stopped.error());
            return;
        }
        logg::logInfo("Service stop requested");
    }
}

}  // namespace host::service
