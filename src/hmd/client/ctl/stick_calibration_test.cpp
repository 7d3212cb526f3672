/*
 * Checks the stick calibration with single reports on a fresh calibration and with a long run of
 * repeated ones. Each report both widens the ranges and is scaled by the result, so the tests look
 * at the returned values and at the calibration left behind.
 */
#include "hmd/client/ctl/stick_calibration.h"

#include <gtest/gtest.h>

namespace hmd::client {
namespace {

TEST(StickCalibration, FirstReportOfAWand) {
    struct Case {
        std::uint8_t x, y, t;
        StickValues expected;
        StickCalibration after;
    };
    // Raw 255 is centred to 1 and moves a bound of 0.6 to 0.6 * 0.99 + 0.01 = 0.604. Raw 128 gives
    // about 0.0039, below the trigger's minimum, so that becomes 0.0594 + 0.0000392 = 0.0594392.
    const Case cases[] = {
        {255, 128, 0, {0.9999923f, 0.0039477f, 0}, {-0.6f, 0.604f, -0.6f, 0.6f, 0.0494f, 0.5f}},
        // The flat start of the response curve.
        {128, 128, 128, {0.0014265f, 0.0014265f, 0}, {-0.6f, 0.6f, -0.6f, 0.6f, 0.0594392f, 0.5f}},
        {0, 0, 255, {-0.7071068f, -0.7071068f, 1}, {-0.604f, 0.6f, -0.604f, 0.6f, 0.06f, 0.505f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << int(c.x) << "," << int(c.y) << "," << int(c.t));
        // Fresh for each case, because widening would carry over.
        StickCalibration calibration;
        const auto v = updateStickCalibration(calibration, c.x, c.y, c.t);
        EXPECT_NEAR(v.stickX, c.expected.stickX, 2e-6);
        EXPECT_NEAR(v.stickY, c.expected.stickY, 2e-6);
        EXPECT_NEAR(v.trigger, c.expected.trigger, 1e-6);
        EXPECT_NEAR(calibration.stickXMin, c.after.stickXMin, 1e-6);
        EXPECT_NEAR(calibration.stickXMax, c.after.stickXMax, 1e-6);
        EXPECT_NEAR(calibration.stickYMin, c.after.stickYMin, 1e-6);
        EXPECT_NEAR(calibration.stickYMax, c.after.stickYMax, 1e-6);
        EXPECT_NEAR(calibration.triggerMin, c.after.triggerMin, 1e-6);
        EXPECT_NEAR(calibration.triggerMax, c.after.triggerMax, 1e-6);
    }
}

TEST(StickCalibration, RangesWidenTowardsRepeatedValuesAndNeverShrink) {
    StickCalibration calibration;
    StickValues v;
    // Each step leaves 99 % of the gap to 1, so after 2000 steps practically none of the initial
    // 0.4 remains.
    for (int i = 0; i < 2000; ++i) v = updateStickCalibration(calibration, 255, 128, 255);
    EXPECT_NEAR(calibration.stickXMax, 1.0f, 1e-3);
    // Full deflection reaches the rim of the curve; y sits a step off centre.
    EXPECT_NEAR(v.stickX, 1.0f, 1e-4);
    EXPECT_FLOAT_EQ(v.trigger, 1.0f);
    const auto wide = calibration;
    (void)updateStickCalibration(calibration, 128, 128, 128);
    EXPECT_EQ(calibration.stickXMax, wide.stickXMax);
    EXPECT_EQ(calibration.triggerMax, wide.triggerMax);
}

}  // namespace
}  // namespace hmd::client
