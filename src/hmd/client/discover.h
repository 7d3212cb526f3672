#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "hmd/client/error.h"
#include "logg/log.h"
#include "utils/usb/open.h"
#include "utils/usb/transport.h"

namespace hmd::client {

// The constant description of one USB interface the service opens. The class
// triple and the endpoint numbers describe the interface and are not compared:
// the pipes in use are read from the device when it is opened. The Windows
// device-interface class is kept as text for the record; on Linux a class is
// the devices with the descriptor's vendor and product ID.
struct InterfaceDescriptor {
    const char* name;
    std::uint16_t vid;
    std::uint16_t pid;
    std::uint8_t usbClass;
    std::uint8_t usbSubClass;
    std::uint8_t usbProtocol;
    const char* interfaceClass;
    std::uint8_t interfaceNumber;
    std::optional<std::uint8_t> inEndpoint;
    std::optional<std::uint8_t> outEndpoint;
};

inline constexpr InterfaceDescriptor kCtlInterface{
    "CTL", 0xD7A3, 0x9200, 0xFF, 0xC0, 0x00, "6B1E0A52-3D7C-4F19-9A2E-51C8D04F7B36", 0, 1, 1};
inline constexpr InterfaceDescriptor kHmdInterface{
    "HMD", 0xD7A3, 0x9200, 0xFF, 0x00, 0x00, "9D42C7E1-58B0-4A6D-B31F-2E7A90C5D184", 1, 2, 2};
inline constexpr InterfaceDescriptor kBootloaderInterface{
    "Bootloader", 0xD7A3, 0x424C, 0xFF, 0x00, 0x00, "2F8A6D39-C41E-4B72-8D05-7A1C39E6F2B0", 0, 1, 1};
inline constexpr InterfaceDescriptor kMvBootloaderInterface{
    "MvBootloader", 0x03E7, 0x2485, 0xFF, 0x11, 0xFF, "E53B0C7A-1F24-4D89-A6C2-0B9F471D3E58", 0, 1, 1};

// The interface of the device with the descriptor's IDs and this serial.
core::Result<::usb::OsBulkInterface> openByInterfaceName(::usb::Transport& transport,
                                                         const InterfaceDescriptor& descriptor,
                                                         std::string_view serial);
// The descriptor's interface on every present device of its kind, in listing order.
core::Result<std::vector<::usb::OsBulkInterface>> openAllInterfaces(::usb::Transport& transport,
                                                                    const InterfaceDescriptor& descriptor);

// Every interface object type T has a static create that takes the opened
// record and returns the owned object (or a result of it).
template <typename T>
core::Result<std::unique_ptr<T>> makeInterfaceObject(::usb::OsBulkInterface&& interface) {
    return core::Result<std::unique_ptr<T>>(T::create(std::move(interface)));
}

template <typename T>
core::Result<std::unique_ptr<T>> claimAndMake(const InterfaceDescriptor& descriptor,
                                              ::usb::OsBulkInterface&& interface) {
    if (auto claimed = interface.claim(); !claimed)
        return logg::logAndReturnErrorFmt(LOGG_HERE, claimed, "error claiming {} USB interface", descriptor.name);
    auto made = makeInterfaceObject<T>(std::move(interface));
    if (!made) return logg::logAndReturnErrorFmt(LOGG_HERE, made, "error creating {} USB interface", descriptor.name);
    return made;
}

// The first interface of the descriptor's kind, for devices without a serial
// (the Movidius boot ROM). None: Error::NoDevicesFound, not logged. The other
// opened interfaces are released.
template <typename T>
core::Result<std::unique_ptr<T>> discoverFirst(::usb::Transport& transport, const InterfaceDescriptor& descriptor) {
    auto all = openAllInterfaces(transport, descriptor);
    if (!all) return logg::logAndReturnError(LOGG_HERE, all, "error discovering devices with");
    if (all->empty()) return Error::NoDevicesFound;
    return claimAndMake<T>(descriptor, std::move(all->front()));
}

// The descriptor's interface of the device with this serial.
template <typename T>
core::Result<std::unique_ptr<T>> discoverBySerial(::usb::Transport& transport, const InterfaceDescriptor& descriptor,
                                                  std::string_view serial) {
    auto opened = openByInterfaceName(transport, descriptor, serial);
    if (!opened) return logg::logAndReturnError(LOGG_HERE, opened, "error discovering devices with");
    return claimAndMake<T>(descriptor, std::move(*opened));
}

}  // namespace hmd::client
