#pragma once

// Test equipment: the boot of one pair of glasses in their bootloader through
// the flash flow, stepped as the bootloader module steps it, with the flow's
// own waits skipped (a bootloader advances with its polls, not with time).

#include <chrono>
#include <string>

#include "core/result.h"
#include "hmd/client/bootloader_flow.h"
#include "hmd/client/discover.h"
#include "hmd/firmware/images.h"
#include "utils/usb/transport.h"

namespace hmd::client::testing {

// Succeeds once the boot request went out with the built-in image; fails with
// the step's error, or timed out when the glasses never report a valid image.
inline core::Result<> bootWithoutWaits(::usb::Transport& transport, const std::string& serial) {
    auto bootloader = discoverBySerial<UsbQVBootloaderInterface>(transport, kBootloaderInterface, serial);
    if (!bootloader) return bootloader.error();
    auto image = [](utils::Version) { return firmware::glassesImage(); };
    std::chrono::steady_clock::time_point now{};
    BootFlowMemory memory;
    const BootContext context{{[&] { return now; }, [&](std::chrono::steady_clock::duration d) { now += d; }},
                              &memory};
    constexpr std::uint64_t kFirmwareValid = 0x3000;
    for (int step = 0; step < 20; ++step) {
        auto found = bootGlassesBootloader(**bootloader, image, 0, context);
        if (!found) return found.error();
        if (found->state == kFirmwareValid) return {};
    }
    return std::errc::timed_out;
}

}  // namespace hmd::client::testing
