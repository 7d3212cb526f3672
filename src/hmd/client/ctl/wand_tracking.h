#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "core/result.h"
#include "hmd/client/multi_wand_tracker/multi_wand_tracker.h"
#include "hmd/tracking/records.h"
#include "hmd/usb/proto/ctl/proto.h"

namespace hmd::client {

// What the control interface asks of the wand tracking of its glasses. The
// multi-wand tracker is its implementation; the control interface owns one per
// pair of glasses. updateWands comes from a request thread, the two others from
// the bulk-read thread, so an implementation serialises them itself. Tests put
// a recording double in its place.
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

// The glasses' multi-wand tracker behind the interface.
class MultiWandTracking final : public WandTracking {
public:
    void updateWands(std::span<const usb::proto::ctl::WandDescription> wands,
                     const LedPatternSetter& setLedPattern) override {
        tracker_.updateWands(wands, setLedPattern);
    }
    core::Result<std::optional<tracking::WandPose>> processWandReport(
        const usb::proto::ctl::WandReport0Packet& report) override {
        return tracker_.processWandReport(report);
    }
    core::Result<> processBlobFrame(const usb::proto::ctl::WandBlobs0Packet& frame) override {
        return tracker_.processBlobFrame(frame);
    }

private:
    MultiWandTracker tracker_;
};

}  // namespace hmd::client
