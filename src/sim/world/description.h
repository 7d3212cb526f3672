#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "sim/usb/devices.h"

namespace sim::world {

// What running glasses carry.
struct GlassesOptions {
    // Paired synthetic wands, handles 1 to N, of alternating board revisions.
    int wands = 0;
    // An unpaired wand that appears while the glasses are in pairing mode.
    bool pairable = false;
    // The firmware version the running glasses report.
    std::array<std::uint16_t, 3> firmware{1, 0, 0};

    friend bool operator==(const GlassesOptions&, const GlassesOptions&) = default;
};

inline constexpr int kMaxWands = 4;

struct DeviceSpec {
    enum class Kind { Bootloader, Glasses, Movidius };
    Kind kind = Kind::Glasses;
    std::string serial;
    // A bootloader's script; its glasses options describe the glasses it boots into.
    sim::usb::BootloaderScript bootloader;
    GlassesOptions glasses;
    // From a bootloader's boot request until the running glasses appear.
    std::int64_t firmwareStartNs = 0;
};

// The simulated devices, as QUORVANE_USB_SIM gives them: entries separated by
// ',', each "kind[:serial][:option]...".
//   bootloader:SERIAL  glasses in their bootloader, which boot into running
//                      glasses of the same serial. Options "version=M.m.p" (the
//                      bootloader's version), "invalid" (rejects every image),
//                      "slow" (reports an unsupported USB speed), "error"
//                      (reports the Error state for ever), "start=MS" (the
//                      running glasses appear MS milliseconds after the boot
//                      request, at once unless given; also after a reboot into
//                      the bootloader), and the options of the glasses it
//                      boots into.
//   glasses:SERIAL     running glasses. Options "wands=N" (N paired wands
//                      streaming, 0 to 4), "pairable" (a wand to pair) and
//                      "firmware=M.m.p" (the firmware version they report,
//                      1.0.0 unless given).
//   movidius           the vision processor's boot ROM (no serial, no options);
//                      several are told apart by their port.
// Serials hold only letters, digits, '-' and '_'. Example:
// "bootloader:QV0001:wands=2:pairable,glasses:QV0002,movidius".
core::Result<std::vector<DeviceSpec>> parseDescription(std::string_view description);

}  // namespace sim::world
