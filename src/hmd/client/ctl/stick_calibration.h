#pragma once

#include <cstdint>

namespace hmd::client {

// The ranges one wand's stick and trigger have been seen to reach; they start
// inside the travel that every wand reaches and widen as values beyond them
// arrive, never shrinking.
struct StickCalibration {
    float stickXMin = -0.6f;
    float stickXMax = 0.6f;
    float stickYMin = -0.6f;
    float stickYMax = 0.6f;
    float triggerMin = 0.06f;
    float triggerMax = 0.5f;
};

struct StickValues {
    float stickX = 0;  // [-1, 1]
    float stickY = 0;  // [-1, 1]
    float trigger = 0;  // [0, 1]
};

// Widens the calibration by the report's raw bytes and gives the calibrated
// values with the stick's radial response curve applied.
StickValues updateStickCalibration(StickCalibration& calibration, std::uint8_t stickX, std::uint8_t stickY,
                                   std::uint8_t trigger);

}  // namespace hmd::client
