/*
 * Checks the packets built from wand events, with no glasses involved: a state is made by hand,
 * turned into a packet and compared field by field. The first test covers the events that ignore
 * the state, the second the pose and its three axis points, the third the buttons and the stick
 * under the accessibility options. The tables hold expected values worked out by hand, so a change
 * of the wire format shows up here.
 */
#include "host/service/ctl/wand_state_packet.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>

namespace host::service {
namespace {

using WandState = hmd::client::UsbCtlInterface::WandState;
// Room for float rounding only, one micrometre for the points.
constexpr float kEps = 1e-6f;

struct Pose {
    std::array<float, 4> xyzw;
    std::array<float, 3> position;
};

// Without a pose the validity flag keeps its default, while the analog values are set either way.
// They are distinct and not zero, so mixed-up or missing fields show.
WandState stateWith(std::optional<Pose> pose) {
    WandState s;
    s.wandHandle = 3;
    s.stickX = 0.25f;
    s.stickY = 0.5f;
    s.trigger = 0.75f;
    if (pose) {
        // Eigen's constructor takes w first, whereas the array holds it last.
        s.pose.orientation = Eigen::Quaternionf(pose->xyzw[3], pose->xyzw[0], pose->xyzw[1], pose->xyzw[2]);
        s.pose.position = Eigen::Vector3f(pose->position[0], pose->position[1], pose->position[2]);
        s.poseValid = true;
    }
    return s;
}

TEST(WandStatePacket, NewAndLostCarryOnlyTheirIdentityAndFlag) {
    const WandState moving = stateWith(Pose{{0, 0, 0, 1}, {1, 2, 3}});
    // Both events get a full state and both accessibility options on purpose: none of it may reach
    // the packet, so stick y stays 0 and the orientation stays the identity.
    for (const auto& [event, flags] : {std::pair{WandStreamEvent::New, 0x1u}, std::pair{WandStreamEvent::Lost, 0x2u}}) {
        const auto p = wandStatePacket(7, 41, event, &moving, 3);
        EXPECT_EQ(p.mappedId, 7);
        EXPECT_EQ(p.sequence, 41u);
        EXPECT_EQ(p.flags, flags);
        EXPECT_EQ(p.buttons, 0);
        EXPECT_EQ(p.stickY, 0.0f);
        EXPECT_EQ(p.orientation.w, 1.0f);
        EXPECT_EQ(p.orientation.x, 0.0f);
        EXPECT_EQ(p.points, (std::array<float, 9>{}));
    }
}

// The three points lie on the wand's axis, 0, 41.85 and 237.55 mm from its
// position, whatever way the pose turns it.
TEST(WandStatePacket, PointsFollowThePosesAxis) {
    struct Case {
        const char* what;
        std::optional<Pose> pose;
        std::uint64_t flags;
        std::array<float, 4> wxyz;
        std::array<float, 9> points;
    };
    // The square root of one half, so that (h, 0, 0, h) is a unit quaternion.
    const float h = 0.70710677f;
    // Flags 0x24 mean a state without a pose, 0x2C adds the pose bit 0x08. For 90 degrees about x
    // the axis is y = 2 * h * h = 1 and z = 1 - 2 * h * h = 0, so the points run along +y. A zero
    // quaternion skips the division and keeps the axis (0, 0, 1), which gives z = 1 + 0.04185.
    const Case cases[] = {
        {"no pose", std::nullopt, 0x24, {1, 0, 0, 0}, {}},
        {"identity", Pose{{0, 0, 0, 1}, {0.1f, 0.2f, 0.3f}}, 0x2C, {1, 0, 0, 0},
         {0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.34185f, 0.1f, 0.2f, 0.53755f}},
        {"90 degrees about x", Pose{{h, 0, 0, h}, {0, 0, 0}}, 0x2C, {h, h, 0, 0},
         {0, 0, 0, 0, 0.04185f, 0, 0, 0.23755f, 0}},
        {"zero quaternion", Pose{{0, 0, 0, 0}, {1, 1, 1}}, 0x2C, {0, 0, 0, 0},
         {1, 1, 1, 1, 1, 1.04185f, 1, 1, 1.23755f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const WandState s = stateWith(c.pose);
        const auto p = wandStatePacket(0, 0, WandStreamEvent::State, &s, 0);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_NEAR(p.orientation.w, c.wxyz[0], kEps);
        EXPECT_NEAR(p.orientation.x, c.wxyz[1], kEps);
        EXPECT_NEAR(p.orientation.y, c.wxyz[2], kEps);
        EXPECT_NEAR(p.orientation.z, c.wxyz[3], kEps);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(p.points[i], c.points[i], kEps) << i;
    }
}

// The packet's button byte is the wand report's, bits 5 and 6 exchanged
// while accessibility bit 0 is set; bit 1 negates stick y.
TEST(WandStatePacket, AccessibilityOptionsExchangeButtonsAndNegateStickY) {
    // Repeats the table of the implementation, which is local to its source file; a change there
    // alone makes this test fail.
    constexpr int kReportBit[8] = {7, 6, 5, 0, 1, 2, 3, 4};
    struct Case {
        std::uint64_t accessibility;
        std::uint8_t report;
        std::uint8_t packet;
        float stickY;
    };
    // Second row: report bits 6 and 0 are buttons 1 and 3. With the exchange, button 1 lands on
    // bit 5 and button 3 stays, giving 0b0010'0001. In the last row both exchanged buttons are
    // down, so the byte does not change.
    const Case cases[] = {
        {0, 0b0100'0001, 0b0100'0001, 0.5f},
        {1, 0b0100'0001, 0b0010'0001, 0.5f},
        {1, 0b1010'0000, 0b1100'0000, 0.5f},
        {2, 0b0100'0001, 0b0100'0001, -0.5f},
        {3, 0b0110'0000, 0b0110'0000, -0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "accessibility " << c.accessibility << " report " << int{c.report});
        WandState s = stateWith(std::nullopt);
        for (int i = 0; i < 8; ++i) s.buttons[i] = (c.report >> kReportBit[i]) & 1;
        const auto p = wandStatePacket(0, 0, WandStreamEvent::State, &s, c.accessibility);
        EXPECT_EQ(p.buttons, c.packet);
        EXPECT_EQ(p.stickX, 0.25f);
        EXPECT_EQ(p.stickY, c.stickY);
        EXPECT_EQ(p.trigger, 0.75f);
    }
}

}  // namespace
}  // namespace host::service
