#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sim/usb/bus.h"
#include "utils/usb/transport.h"

namespace sim::usb {

// The USB backend the service runs on, chosen by the environment:
// QUORVANE_USB unset, empty or "libusb": real devices; "sim": a simulated bus
// holding the devices QUORVANE_USB_SIM describes. bus is set only for "sim",
// so the caller can watch its plug events.
struct TransportSelection {
    std::shared_ptr<::usb::Transport> transport;
    std::shared_ptr<SimBus> bus;
};

core::Result<TransportSelection> transportFromEnvironment();

// Devices separated by ',', each "kind[:serial][:option]...": "bootloader"
// (options "version=M.m.p", "invalid" for an image it rejects, "slow" for an
// unsupported USB speed), "glasses", "movidius" (no serial). Serials hold only
// letters, digits, '-' and '_'. Example: "bootloader:QV0001,glasses:QV0002,movidius".
core::Result<std::vector<std::shared_ptr<SimDevice>>> parseSimDevices(std::string_view description);

}  // namespace sim::usb
