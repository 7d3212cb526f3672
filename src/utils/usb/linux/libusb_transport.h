#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "utils/usb/transport.h"

// Pieces of the libusb backend that need no device, exposed for their tests.
namespace usb::libusb {

std::error_code errorToErrorCode(int error) noexcept;
std::error_code transferStatusToErrorCode(libusb_transfer_status status) noexcept;
// Alternate setting 0 of every interface of a configuration.
std::vector<InterfaceSetting> interfacesFromConfig(const libusb_config_descriptor& config);
// The device node the HMD hand-over opens.
std::string usbfsPath(std::uint8_t bus, std::uint8_t address);

}  // namespace usb::libusb
