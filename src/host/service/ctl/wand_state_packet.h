#pragma once

#include <cstdint>

#include "hmd/client/ctl/usb_ctl_interface.h"
#include "host/proto/proto.h"

namespace host::service {

enum class WandStreamEvent : std::uint8_t { State = 0, New = 1, Lost = 2 };

// Bits of a wand-state packet's flags.
namespace wand_flags {
inline constexpr std::uint64_t kNew = 0x01;
inline constexpr std::uint64_t kLost = 0x02;
inline constexpr std::uint64_t kState = 0x04 | 0x20;
inline constexpr std::uint64_t kPose = 0x08;
}  // namespace wand_flags

// Bits of a wand's accessibility setting.
namespace accessibility {
inline constexpr std::uint64_t kSwapButtons = 0x1;
inline constexpr std::uint64_t kNegateStickY = 0x2;
}  // namespace accessibility

// Where along the wand's axis the three points of a packet lie, in metres.
inline constexpr float kAxisPointOffsets[3] = {0.0f, 0.04185f, 0.23755f};

// Fills the orientation, the three axis points and the pose flag from a state
// that carries a pose; leaves the packet alone otherwise.
void wandAxisPoints(const hmd::client::UsbCtlInterface::WandState& state, proto::WandStateStream0Packet& packet);

// The packet of one wand event: New and Lost carry only their identity and
// flag, State the buttons, the analog values changed by the wand's
// accessibility options, and the pose when there is one.
proto::WandStateStream0Packet wandStatePacket(std::uint8_t mappedId, std::uint64_t sequence, WandStreamEvent event,
                                              const hmd::client::UsbCtlInterface::WandState* state,
                                              std::uint64_t accessibilityFlags);

}  // namespace host::service
