#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "host/service/device_monitor.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {

// The identifier of the device at a monitor's device path, with its kind. A
// path that does not parse is logged and fails.
core::Result<usb::UsbDeviceId> fromPath(std::string path);

// Hands a monitor's report to the arrival or the removal callback. Paths that
// do not parse and devices that are not of this system reach neither.
void handleDeviceChange(const std::string& path, DeviceEvent event,
                        const std::function<void(const usb::UsbDeviceId&)>& arrival,
                        const std::function<void(const usb::UsbDeviceId&)>& removal);

// The monitor of the USB devices the service serves: the libusb hotplug
// monitor, or, with QUORVANE_USB=sim, the simulated glasses' monitor.
core::Result<std::unique_ptr<DeviceMonitor>> makeDeviceMonitor();

}  // namespace host::service
