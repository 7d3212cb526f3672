#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

// The plain records that the wand-tracking code hands around. Single precision
// throughout; Eigen keeps quaternion coefficients as x, y, z, w and multiplies
// by the Hamilton rule.
namespace hmd::tracking {

// Devices send quaternions w, x, y, z; this is the one place that order is turned
// into Eigen's.
inline Eigen::Quaternionf quaternionFromWxyz(float w, float x, float y, float z) {
    return Eigen::Quaternionf(w, x, y, z);
}

struct ImuSample {
    Eigen::Vector3f gyro = Eigen::Vector3f::Zero();   // rad/s
    Eigen::Vector3f accel = Eigen::Vector3f::Zero();  // m/s², specific force
    std::int64_t timestampNs = 0;                     // device clock
};

// The nominal navigation state of a wand's filter. R(orientation) turns world
// vectors into the IMU frame; R(extrinsicRotation) turns IMU-frame vectors into
// the LED model frame; extrinsicOffset is the IMU's position in the model frame.
struct TrackerState {
    Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f velocity = Eigen::Vector3f::Zero();
    Eigen::Vector3f gyroBias = Eigen::Vector3f::Zero();
    Eigen::Vector3f accelBias = Eigen::Vector3f::Zero();
    Eigen::Quaternionf extrinsicRotation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f extrinsicOffset = Eigen::Vector3f::Zero();
    // The accelerometer's scale-factor error, axis by axis: it reads
    // (1 + s)·f + bias for the specific force f.
    Eigen::Vector3f accelScale = Eigen::Vector3f::Zero();
};

// The specific force an accelerometer sample measured, its bias and scale
// factor taken out.
inline Eigen::Vector3f correctedForce(const TrackerState& s, const Eigen::Vector3f& accel) {
    return (accel - s.accelBias).cwiseQuotient(Eigen::Vector3f::Ones() + s.accelScale);
}

inline TrackerState resetTrackerState() { return TrackerState{}; }

// The world position of LED model point l: position + R(q)ᵀ R(e)ᵀ (l - offset).
inline Eigen::Vector3f modelPointInWorld(const TrackerState& s, const Eigen::Vector3f& l) {
    return s.position + s.orientation.conjugate() * (s.extrinsicRotation.conjugate() * (l - s.extrinsicOffset));
}

// A wand's pose: orientation turns world vectors into the wand (LED model)
// frame, whose z axis runs along the LED line; position is the world position of
// the wand frame's origin.
struct WandPose {
    Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
};

struct WandTrackerConfig {
    std::uint8_t enabled = 0;
    std::uint8_t associateByPrediction = 0;
    std::array<float, 7> ledOffsets{};
    std::uint32_t ledMode = 0;
    std::uint32_t ledMask = 0;
    std::uint8_t maxSkippedLeds = 0;
    std::array<float, 2> frameHalfExtent{};
    float gyroNoiseSigma = 0;
    float gyroBiasSigma = 0;
    float accelNoiseSigma = 0;
    float accelBiasSigma = 0;
    float imageSigma = 0;
};

// The rotation by 90 degrees about x between a wand's IMU frame and its LED model
// frame.
inline const Eigen::Quaternionf kWandImuRotation = quaternionFromWxyz(0.70710677f, 0.70710677f, 0.0f, 0.0f);

}  // namespace hmd::tracking
