#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/result.h"
#include "hmd/client/usb_bootloader_interface.h"
#include "hmd/usb/proto/bootloader/proto.h"
#include "utils/usb/os_bulk_interface.h"

namespace hmd::client {

// The bootloader's version as the flash flow uses it: major, minor and patch
// with the semantic-version text form.
struct BootloaderVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    std::string toString() const;
    friend bool operator==(const BootloaderVersion&, const BootloaderVersion&) = default;
};

// The interface of glasses in their own bootloader. Each operation logs its
// failure once and returns it.
class UsbQVBootloaderInterface {
public:
    static std::unique_ptr<UsbQVBootloaderInterface> create(::usb::OsBulkInterface&& interface) {
        return makeUsbBootloaderInterface<UsbQVBootloaderInterface>(std::move(interface));
    }

    core::Result<BootloaderVersion> getBootloaderVersion();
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
