#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/result.h"
#include "hmd/tracking/records.h"
#include "hmd/usb/proto/ctl/proto.h"

namespace hmd::client {

// Sets one wand's LED mode on the glasses: (wand handle, LED mode).
using LedPatternSetter = std::function<core::Result<>(std::uint8_t, std::uint8_t)>;

// What the control interface asks of the wand tracking of its glasses. The
// multi-wand tracker is its implementation; the control interface owns one per
// pair of glasses. updateWands comes from a request thread, the two others from
// the bulk-read thread, so an implementation serialises them itself.
class WandTracking {
public:
    virtual ~WandTracking() = default;

    virtual void updateWands(std::span<const usb::proto::ctl::WandDescription> wands,
                             const LedPatternSetter& setLedPattern) = 0;
    // Never an error; the pose is absent while the wand has none to offer.
    virtual core::Result<std::optional<tracking::WandPose>> processWandReport(
        const usb::proto::ctl::WandReport0Packet& report) = 0;
    virtual core::Result<> processBlobFrame(const usb::proto::ctl::WandBlobs0Packet& frame) = 0;
};

}  // namespace hmd::client
