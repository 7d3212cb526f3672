#pragma once

#include <memory>

#include "utils/usb/os_bulk_interface.h"

namespace hmd::client {

// Both bootloader interface objects are the opened record moved into a new
// heap object.
template <typename T>
std::unique_ptr<T> makeUsbBootloaderInterface(::usb::OsBulkInterface&& interface) {
    return std::unique_ptr<T>(new T(std::move(interface)));
}

}  // namespace hmd::client
