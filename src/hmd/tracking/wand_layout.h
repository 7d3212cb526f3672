#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "hmd/tracking/records.h"

// What is known about a wand before it is tracked: where its LEDs sit for each
// board revision, where its IMU sits, how its raw IMU counts scale and how noisy
// its sensors are. The tracker and the synthetic wands of the tests read these
// from here, so that the two cannot disagree.
namespace hmd::tracking {

inline constexpr std::size_t kWandLedCount = 7;

struct WandLedLayout {
    // Metres along the wand axis (the LED model frame's z axis).
    std::array<float, kWandLedCount> ledOffsets{};
    // The pattern code the wand is told to show.
    std::uint32_t ledMode = 0;
    // Bit i set: LED i is lit in that pattern.
    std::uint32_t ledMask = 0;
};

// 0.106000006, 0.20199999 and 0.22600001 are one unit in the last place away
// from the floats nearest to 0.106, 0.202 and 0.226. They are kept bit for bit
// because the tracker pairs identified blobs with LEDs by exact offset.
inline constexpr WandLedLayout kLedLayoutBeforeRev3{
    {0.106000006f, 0.1282f, 0.142f, 0.1558f, 0.178f, 0.20199999f, 0.22600001f}, 31, 0x7B};
inline constexpr WandLedLayout kLedLayoutRev3{
    {0.106000006f, 0.1282f, 0.1483f, 0.1692f, 0.1843f, 0.20199999f, 0.22600001f}, 43, 0x6B};

constexpr const WandLedLayout& ledLayoutForPcbRevision(std::uint32_t pcbRevision) {
    return pcbRevision < 3 ? kLedLayoutBeforeRev3 : kLedLayoutRev3;
}

// The IMU's position in the LED model frame, metres. Its rotation is
// kWandImuRotation of records.h.
inline const Eigen::Vector3f kWandImuOffset(0.0f, 0.0f, 0.05483f);

// Radians per second per raw gyroscope step: 2000 degrees per second over 32768
// steps, one unit in the last place below the nearest float.
inline constexpr float kGyroScale = 0.0010652643f;
// Metres per second squared per raw accelerometer step, 16 g and 4 g full scale.
inline constexpr float kAccelScale16g = 0.0047884034f;
inline constexpr float kAccelScale4g = 0.0011971008f;

// Wands with firmware 0.0 and 1.0 run their accelerometer at 4 g.
constexpr float accelScaleForFirmware(std::uint8_t major, std::uint8_t minor) {
    return (major <= 1 && minor == 0) ? kAccelScale4g : kAccelScale16g;
}

// Standard deviations of one sample (gyroscope rad/s, accelerometer m/s², blob
// centroid in normalised image units) and of the bias drifts.
inline constexpr float kGyroNoiseSigma = 0.0018873265f;
inline constexpr float kGyroBiasSigma = 0.01f;
inline constexpr float kAccelNoiseSigma = 0.026214127f;
inline constexpr float kAccelBiasSigma = 0.01f;
inline constexpr float kImageSigma = 0.001f;
// The gyro's scale-factor tolerance, one standard deviation: uncalibrated
// MEMS parts read up to a few percent off. The accelerometer's the tracker's
// filter estimates.
inline constexpr float kGyroScaleTolerance = 0.005f;

// Whether LED i is lit in the configured pattern, and how many are.
constexpr bool ledLit(const WandTrackerConfig& c, std::size_t i) { return (c.ledMask >> i & 1u) != 0; }
constexpr std::size_t litLedCount(const WandTrackerConfig& c) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < kWandLedCount; ++i) n += ledLit(c, i) ? 1 : 0;
    return n;
}

// The configuration every wand of a given board revision is tracked with.
inline WandTrackerConfig wandTrackerConfig(std::uint32_t pcbRevision) {
    const WandLedLayout& layout = ledLayoutForPcbRevision(pcbRevision);
    WandTrackerConfig c;
    c.enabled = 1;
    c.associateByPrediction = 1;
    c.ledOffsets = layout.ledOffsets;
    c.ledMode = layout.ledMode;
    c.ledMask = layout.ledMask;
    c.maxSkippedLeds = 1;
    c.frameHalfExtent = {3.0f, 3.0f};
    c.gyroNoiseSigma = kGyroNoiseSigma;
    c.gyroBiasSigma = kGyroBiasSigma;
    c.accelNoiseSigma = kAccelNoiseSigma;
    c.accelBiasSigma = kAccelBiasSigma;
    c.imageSigma = kImageSigma;
    return c;
}

}  // namespace hmd::tracking
