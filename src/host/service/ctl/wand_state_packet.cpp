#include "host/service/ctl/wand_state_packet.h"

namespace host::service {
namespace {

// The packet's button bit for each of the state's buttons 0 to 7: the wand
// report's own button byte, in which the face buttons run from bit 7 down.
constexpr int kButtonBit[8] = {7, 6, 5, 0, 1, 2, 3, 4};

}  // namespace

void wandAxisPoints(const hmd::client::UsbCtlInterface::WandState& state, proto::WandStateStream0Packet& packet) {
    if (!state.poseValid) return;
    const auto& q = state.pose.orientation;
    const float x = q.x(), y = q.y(), z = q.z(), w = q.w();
    packet.orientation = {x, y, z, w};
    // The wand's axis, (0, 0, 1) of its own frame, in the pose's frame: the
    // vector turned by the inverse of q. Kept in this form, which clients have
    // always received; for the unit quaternions of a tracked pose it is the
    // third row of q's rotation matrix.
    const float n = x * x + y * y + z * z + w * w;
    float d[3] = {0.0f, 0.0f, 1.0f};
    if (n > 0.0f) {
        const float n2 = n * n;
        d[0] = 2.0f * (x * z - w * y) / n2;
        d[1] = 2.0f * (y * z + w * x) / n2;
        d[2] = 1.0f - 2.0f * (x * x + y * y) / n2;
    }
    const auto& p = state.pose.position;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) packet.points[3 * i + k] = p[k] + kAxisPointOffsets[i] * d[k];
    packet.flags |= wand_flags::kPose;
}

proto::WandStateStream0Packet wandStatePacket(std::uint8_t mappedId, std::uint64_t sequence, WandStreamEvent event,
                                              const hmd::client::UsbCtlInterface::WandState* state,
                                              std::uint64_t accessibilityFlags) {
    proto::WandStateStream0Packet packet;
    packet.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
    packet.mappedId = mappedId;
    packet.sequence = sequence;
    switch (event) {
    case WandStreamEvent::New:
        packet.flags = wand_flags::kNew;
        return packet;
    case WandStreamEvent::Lost:
        packet.flags = wand_flags::kLost;
        return packet;
    case WandStreamEvent::State:
        break;
    }
    if (!state) return packet;
    wandAxisPoints(*state, packet);
    packet.stickX = state->stickX;
    packet.stickY = (accessibilityFlags & accessibility::kNegateStickY) ? -state->stickY : state->stickY;
    packet.trigger = state->trigger;
    const bool swap = (accessibilityFlags & accessibility::kSwapButtons) != 0;
    for (int i = 0; i < 8; ++i) {
        int button = i;
        // Buttons 1 and 2 trade places.
        if (swap && (i == 1 || i == 2)) button = 3 - i;
        if (state->buttons[button]) packet.buttons |= static_cast<std::uint8_t>(1u << kButtonBit[i]);
    }
    packet.flags |= wand_flags::kState;
    return packet;
}

}  // namespace host::service
