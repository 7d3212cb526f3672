#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace usb {

// Which of the system's devices a USB device is.
enum class DeviceKind : std::uint8_t {
    Unknown = 0,             // not a device of this system
    MovidiusBootloader = 1,  // the vision processor's boot ROM
    HmdBootloader = 2,       // glasses in their own bootloader
    Hmd = 3,                 // glasses running their firmware
    // Glasses that left their bootloader before their firmware device arrived;
    // never computed from IDs, only made by the plugged-devices module.
    HmdBooting = 4,
};

struct UsbDeviceId {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    // The device-instance part of the path: the serial number when the device has one.
    std::string serial;
    // The device path this was parsed from; empty when built from IDs and serial.
    std::string path;
    DeviceKind kind = DeviceKind::Unknown;

    // Vendor, product, then serial ignoring case. Path and kind take no part, so
    // identifiers that differ only in those or in the serial's case are one set element.
    friend bool operator<(const UsbDeviceId& a, const UsbDeviceId& b) noexcept;
};

// Parses a device path of the form "\\?\USB#VID_xxxx&PID_xxxx#instance#{class}"
// (any letter case). The kind is left Unknown for the caller to set. A path that
// does not parse is logged and fails with std::errc::invalid_argument.
core::Result<UsbDeviceId> parseOsPath(std::string path);

// The kind from the vendor and product ID alone.
DeviceKind deviceKind(const UsbDeviceId& id) noexcept;

}  // namespace usb
