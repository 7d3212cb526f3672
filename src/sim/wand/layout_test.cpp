/*
 * Pins the LED layout chosen for a board revision and the sensor scales used with it, comparing
 * floats exactly so that a change of one bit shows.
 */
#include <cstdint>

#include <gtest/gtest.h>

#include "hmd/tracking/wand_layout.h"

namespace hmd::tracking {
namespace {

TEST(WandLayout, RevisionChoosesTheLedLayout) {
    struct Case {
        std::uint32_t revision;
        std::uint32_t mode;
        std::uint32_t mask;
        float led2;
    };
    // Revisions 2 and 3 stand on either side of the switch; 0 and 0xFFFFFFFF show that the choice
    // holds out to both ends of the range.
    const Case cases[] = {{0, 31, 0x7B, 0.142f}, {2, 31, 0x7B, 0.142f}, {3, 43, 0x6B, 0.1483f}, {0xFFFFFFFF, 43, 0x6B, 0.1483f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        const WandTrackerConfig config = wandTrackerConfig(c.revision);
        EXPECT_EQ(config.ledMode, c.mode);
        EXPECT_EQ(config.ledMask, c.mask);
        EXPECT_EQ(config.ledOffsets[2], c.led2);
        EXPECT_EQ(config.ledOffsets, ledLayoutForPcbRevision(c.revision).ledOffsets);
        EXPECT_EQ(config.enabled, 1);
        EXPECT_EQ(config.imageSigma, 0.001f);
    }
    // One unit in the last place off the nearest floats, on purpose.
    EXPECT_NE(kLedLayoutRev3.ledOffsets[0], 0.106f);
    EXPECT_NE(kLedLayoutRev3.ledOffsets[6], 0.226f);
}

TEST(WandLayout, FirmwareChoosesTheAccelerometerScale) {
    struct Case {
        std::uint8_t major, minor;
        float scale;
    };
    // The choice does not follow version order: 0.1 comes before 1.0 yet takes kAccelScale16g, so
    // a plain less-than on the pair would fail here.
    const Case cases[] = {{1, 0, kAccelScale4g}, {0, 0, kAccelScale4g}, {1, 1, kAccelScale16g},
                          {2, 0, kAccelScale16g}, {0, 1, kAccelScale16g}};
    for (const Case& c : cases) EXPECT_EQ(accelScaleForFirmware(c.major, c.minor), c.scale) << int(c.major) << '.' << int(c.minor);
    EXPECT_EQ(32767.0f * kGyroScale, 34.905518f);
}

}  // namespace
}  // namespace hmd::tracking
