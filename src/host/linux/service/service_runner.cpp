#include "host/linux/service/service_runner.h"

#include <filesystem>

#include "core/paths.h"
#include "host/linux/service/devices.h"
#include "logg/log.h"

namespace host::service {
namespace {

// systemd makes the runtime folder for the service; run by hand, the service
// makes it itself, readable by the clients that connect to its sockets.
core::Result<> ensureRuntimeFolder() {
    const std::filesystem::path folder = core::paths::runtimeDir();
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return {};
    if (!std::filesystem::create_directories(folder, ec) && ec) return ec;
    using std::filesystem::perms;
    std::filesystem::permissions(folder,
                                 perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                     perms::others_exec,
                                 ec);
    if (ec) return ec;
    return {};
}

}  // namespace

void onStopControl(ServiceControl& control) {
    if (control.stopRequested.exchange(true)) return;
    control.status.reportStopRequested();
    control.stopEvent.set();
    control.status.reportCurrentStateAgain();
}

core::Result<> serviceMain(ServiceControl& control, const ServiceMainOptions& options) {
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

    if (auto folder = ensureRuntimeFolder(); !folder) {
        logg::logAndReturnErrorFmt(LOGG_HERE, folder.error(), "Failed to create the runtime folder {}",
                                   core::paths::runtimeDir().string());
        control.status.reportStoppedAfterFailure(folder.error());
        return folder.error();
    }
    // The servers wait for the devices present: a client that connects at
    // once (an application reconnecting to a restarted service) would be
    // told that glasses plugged in all along are not there.
    if (auto ran = core.runService({}, ServiceCore::Serving::WhenServed); !ran) {
        logg::logAndReturnError(LOGG_HERE, ran.error(), "Failed to runService()");
        control.status.reportStoppedAfterFailure(ran.error());
        return ran.error();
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
            return delivered.error();
        }
    }

    core.serve();
    control.status.reportRunning();
    logg::logInfo("Service Started");

    while (true) {
        if (!control.stopEvent.waitFor(options.pollInterval)) {
            switch (core.getServiceState()) {
            case ServiceState::Stopped:
                logg::logInfo("Service stopped");
                control.status.reportStopped();
                return {};
            case ServiceState::Stopping: control.status.reportStopping(); break;
            case ServiceState::Aborted: {
                // Ended as failed, so that systemd restarts it.
                logg::logInfo("Service failed");
                const std::error_code failed = std::make_error_code(std::errc::state_not_recoverable);
                control.status.reportStoppedAfterFailure(failed);
                return failed;
            }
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
            return stopped.error();
        }
        logg::logInfo("Service stop requested");
    }
}

}  // namespace host::service
