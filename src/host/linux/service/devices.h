#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "host/service/device_monitor.h"
#include "utils/usb/device_id/device_id.h"
#include "utils/usb/transport.h"

namespace host::service {

// The identifier of the device at a monitor's device path, with its kind. A
// path that does not parse is logged and fails.
core::Result<usb::UsbDeviceId> fromPath(std::string path);

// Hands a monitor's report to the arrival or the removal callback. Paths that
// do not parse and devices that are not of this system reach neither.
void handleDeviceChange(const std::string& path, DeviceEvent event,
                        const std::function<void(const usb::UsbDeviceId&)>& arrival,
                        const std::function<void(const usb::UsbDeviceId&)>& removal);

// What chooses the service's USB access: QUORVANE_USB (unset, empty or
// "libusb": real devices; "sim": a simulated world) and QUORVANE_USB_SIM (the
// simulated world's devices, in the syntax of sim::world::parseDescription).
// A simulated world also serves the pipe "QuorvaneSimWorld", on which tests
// in other processes unplug, replug and reboot its devices
// (sim::world::WorldControl).
struct UsbEnvironment {
    std::string backend;
    std::string simDevices;

    static UsbEnvironment fromProcess();
};

// The service's one USB transport and the monitor of the devices on it:
// modules open through the transport the devices the monitor reports.
struct UsbAccess {
    std::shared_ptr<usb::Transport> transport;
    std::unique_ptr<DeviceMonitor> monitor;
};

// The only place the service chooses between real and simulated devices.
core::Result<UsbAccess> makeUsbAccess(const UsbEnvironment& environment);

}  // namespace host::service
