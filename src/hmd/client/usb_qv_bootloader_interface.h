#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/result.h"
#include "hmd/client/usb_bootloader_interface.h"
#include "hmd/usb/proto/bootloader/proto.h"
#include "utils/usb/os_bulk_interface.h"
#include "utils/version.h"

namespace hmd::client {

// The interface of glasses in their own bootloader. Each operation logs its
// failure once and returns it.
class UsbQVBootloaderInterface {
public:
    static std::unique_ptr<UsbQVBootloaderInterface> create(::usb::OsBulkInterface&& interface) {
        return makeUsbBootloaderInterface<UsbQVBootloaderInterface>(std::move(interface));
    }

    // Major, minor and patch of the reply, without pre-release or build identifiers.
    core::Result<utils::Version> getBootloaderVersion();
    core::Result<hmd::usb::proto::bootloader::GetStatus0Packet> getStatus();
    core::Result<> beginFirmwareSend(std::uint64_t imageSize);
    core::Result<> bootFirmware();
    core::Result<> reset();
    // The whole image in one bulk transfer, waited for.
    core::Result<> writeImage(const std::uint8_t* image, std::size_t size);

    ::usb::OsBulkInterface& bulkInterface() noexcept { return interface_; }

private:
    template <typename T>
    friend std::unique_ptr<T> makeUsbBootloaderInterface(::usb::OsBulkInterface&&);
    explicit UsbQVBootloaderInterface(::usb::OsBulkInterface&& interface) : interface_(std::move(interface)) {}

    ::usb::OsBulkInterface interface_;
};

}  // namespace hmd::client
