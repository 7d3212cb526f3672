#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "utils/usb/os_bulk_interface.h"
#include "utils/usb/transport.h"

// Finding and opening one interface of the system's devices.
namespace usb {

// Takes interface interfaceNumber of an opened device into use: claims it,
// checks its endpoints (at most one bulk IN and one bulk OUT, nothing else),
// selects alternate setting 0 and reads the serial unless it is given. An
// interface whose endpoints break the rules is skipped with a warning: empty.
core::Result<std::optional<OsBulkInterface>> openInterface(std::unique_ptr<DeviceConnection> device,
                                                           std::uint8_t interfaceNumber, const std::string& path,
                                                           std::optional<std::string> serial = std::nullopt);

// Opens the interface on every listed device, in order, leaving out skipped
// ones. Any other failure fails the whole call and releases what was opened.
core::Result<std::vector<OsBulkInterface>> openDevices(Transport& transport, const std::vector<DeviceRecord>& devices,
                                                       std::uint8_t interfaceNumber);

// The interface of the device with these IDs and this serial (letter case
// ignored). No such device: std::errc::no_such_device, not logged.
core::Result<OsBulkInterface> openByInterfaceName(Transport& transport, std::uint16_t vid, std::uint16_t pid,
                                                  std::uint8_t interfaceNumber, std::string_view serial);

// The interface on every present device with these IDs.
core::Result<std::vector<OsBulkInterface>> openAllInterfaces(Transport& transport, std::uint16_t vid,
                                                             std::uint16_t pid, std::uint8_t interfaceNumber);

}  // namespace usb
