#pragma once

#include <memory>

#include "core/result.h"
#include "utils/usb/os_bulk_interface.h"
#include "utils/usb/owned_fd.h"

namespace hmd::client {

// Holds the HMD interface of running glasses open until an application locks
// it and receives the device's descriptor. Starts no threads.
class UsbHmdInterface {
public:
    static std::unique_ptr<UsbHmdInterface> create(::usb::OsBulkInterface&& interface) {
        return std::unique_ptr<UsbHmdInterface>(new UsbHmdInterface(std::move(interface)));
    }

    // A descriptor of the device owned by the caller, to be passed to the
    // locking client; it stays open when this object goes. Afterwards the
    // object holds nothing and is only destroyed. On failure it stays open.
    core::Result<::usb::OwnedFd> handOver() { return interface_.releaseDeviceHandle(); }

    ::usb::OsBulkInterface& bulkInterface() noexcept { return interface_; }

private:
    explicit UsbHmdInterface(::usb::OsBulkInterface&& interface) : interface_(std::move(interface)) {}

    ::usb::OsBulkInterface interface_;
};

}  // namespace hmd::client
