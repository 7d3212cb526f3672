#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sim/usb/bus.h"
#include "utils/usb/transport.h"

namespace sim::usb {

// A simulated bus holding the devices the description names (the syntax of
// parseSimDevices).
core::Result<std::shared_ptr<SimBus>> makeSimBus(std::string_view description);

// Devices separated by ',', each "kind[:serial][:option]...": "bootloader"
// (options "version=M.m.p", "invalid" for an image it rejects, "slow" for an
// unsupported USB speed), "glasses", "movidius" (no serial). Serials hold only
// letters, digits, '-' and '_'. Example: "bootloader:QV0001,glasses:QV0002,movidius".
core::Result<std::vector<std::shared_ptr<SimDevice>>> parseSimDevices(std::string_view description);

}  // namespace sim::usb
