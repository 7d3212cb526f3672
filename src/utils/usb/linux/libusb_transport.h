#pragma once

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <functional>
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
// Glasses that never finish a control transfer must not hold its caller (the
// clock thread, and with it the control interface's end and the service's
// stop) for ever: every control transfer ends after this long at most.
inline constexpr std::chrono::milliseconds kControlTransferTimeout{5000};

// libusb_control_transfer without its handle: setup fields, data, length, time-out.
using ControlTransferFn = std::function<int(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, unsigned char*,
                                            std::uint16_t, unsigned int)>;
// One control transfer with kControlTransferTimeout: the bytes moved, or the
// error, std::errc::timed_out when the time-out expired.
core::Result<std::uint32_t> controlTransfer(const ControlSetup& setup, std::uint8_t* data,
                                            const ControlTransferFn& transfer);

// The device node the HMD hand-over opens.
std::string usbfsPath(std::uint8_t bus, std::uint8_t address);

}  // namespace usb::libusb
