#pragma once

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "hmd/client/usb_bootloader_interface.h"
#include "utils/usb/os_bulk_interface.h"

namespace hmd::client {

// The Movidius boot ROM's interface: takes the vision processor's image in one
// bulk write, after which the device leaves the bus.
class UsbMvBootloaderInterface {
public:
    static std::unique_ptr<UsbMvBootloaderInterface> create(::usb::OsBulkInterface&& interface) {
        return makeUsbBootloaderInterface<UsbMvBootloaderInterface>(std::move(interface));
    }

    // With reenumerate 1, the device going away before the write is seen to
    // end counts as success: the boot ROM leaves as soon as it has the image.
    core::Result<> sendImage(const std::uint8_t* image, std::uint32_t length, std::uint32_t reenumerate);

    ::usb::OsBulkInterface& bulkInterface() noexcept { return interface_; }

private:
    template <typename T>
    friend std::unique_ptr<T> makeUsbBootloaderInterface(::usb::OsBulkInterface&&);
    explicit UsbMvBootloaderInterface(::usb::OsBulkInterface&& interface) : interface_(std::move(interface)) {}

    ::usb::OsBulkInterface interface_;
};

}  // namespace hmd::client
