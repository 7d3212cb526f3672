#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "utils/usb/transport.h"

namespace usb {

// The serial number of the device as UTF-8: the device descriptor's
// iSerialNumber string in US English. Logs its own failures.
core::Result<std::string> readSerialNumber(DeviceConnection& device);

// The text of a string descriptor read into buffer (the buffer's whole size,
// as allocated). A bLength below 2 holds no text.
core::Result<std::u16string> decodeStringDescriptor(std::span<const std::uint8_t> buffer);

// The serial as it may appear in file names: letters, digits, '-' and '_'
// kept, every other byte replaced by '_'.
std::string sanitizeSerial(std::string_view serial);

}  // namespace usb
