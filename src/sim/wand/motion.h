#pragma once

#include <array>
#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/records.h"

// The true motion of a synthetic wand: still at first, then a smooth path of
// sinusoids whose amplitudes fade in. Everything is analytic, so the rates and
// accelerations that the IMU measures are the exact derivatives of the pose the
// camera sees. Double precision; the tracker's single precision is the thing
// under test, not this.
namespace sim::wand {

// World gravity; z points up.
inline const Eigen::Vector3d kGravity(0.0, 0.0, -9.80665);

struct Oscillation {
    double amplitude = 0;  // metres, or radians for a rotation
    double frequencyHz = 0;
    double phase = 0;  // radians
};

struct MotionConfig {
    // The wand rests until then.
    std::int64_t motionStartNs = 2'000'000'000;
    // The oscillations' amplitudes rise from zero over this time with a quintic
    // smoothstep, so that velocity and acceleration start from zero without a
    // jump. Zero starts them at full amplitude.
    std::int64_t rampNs = 1'000'000'000;
    // The wand frame's origin in the world and the rotation that turns world
    // vectors into the wand frame, while at rest.
    Eigen::Vector3d restPosition = Eigen::Vector3d::Zero();
    Eigen::Quaterniond restOrientation = Eigen::Quaterniond::Identity();
    // Displacements along the world x, y and z axes.
    std::array<Oscillation, 3> translation{};
    // Angles about the wand frame's x, y and z axes: the wand frame at time t is
    // the rest frame turned by Rx(a) Ry(b) Rz(c).
    std::array<Oscillation, 3> rotation{};
};

// The wand frame (the LED model frame, z along the LED line) at one time.
struct WandMotion {
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // world → wand
    Eigen::Vector3d position = Eigen::Vector3d::Zero();               // origin, world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();          // wand frame, rad/s
    Eigen::Vector3d angularAcceleration = Eigen::Vector3d::Zero();  // wand frame, rad/s²
};

// Where the IMU sits in the wand: its rotation turns IMU-frame vectors into the
// wand frame, its offset is the IMU's position in the wand frame. The default is
// the mount every wand is built with.
struct ImuMount {
    Eigen::Quaterniond rotation = nominalRotation();
    Eigen::Vector3d offset = nominalOffset();

    static Eigen::Quaterniond nominalRotation();
    static Eigen::Vector3d nominalOffset();
};

// The IMU at one time.
struct ImuMotion {
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // world → IMU
    Eigen::Vector3d position = Eigen::Vector3d::Zero();               // world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d acceleration = Eigen::Vector3d::Zero();
    Eigen::Vector3d angularRate = Eigen::Vector3d::Zero();  // IMU frame, rad/s
};

class MotionModel {
public:
    explicit MotionModel(const MotionConfig& config);

    WandMotion at(std::int64_t timeNs) const;
    const MotionConfig& config() const { return config_; }

private:
    MotionConfig config_;
    Eigen::Matrix3d restToWorld_;
};

// The rigid-body motion of the IMU point and frame that follows from the wand's.
ImuMotion imuMotion(const WandMotion& wand, const ImuMount& mount);

// The accelerometer's true reading: the specific force R(q)(a - g) in the IMU
// frame.
Eigen::Vector3d specificForce(const ImuMotion& imu);

hmd::tracking::WandPose wandPose(const WandMotion& wand);

// The default camera of the synthetic glasses sits at the world origin and
// looks along world +y, image x along world x, image y down (world -z).
Eigen::Quaterniond forwardCameraOrientation();

// A wand held up in front of that camera and then waved gently: its LEDs stay
// between 0.3 and 0.8 m in front of the camera, the IMU above the camera's
// height. `lateral` moves the whole path along world x (two wands at -0.15 and
// 0.15 stay apart in the image); `phaseShift` shifts every oscillation's phase,
// so two wands do not move in step.
MotionConfig defaultPath(double lateral = 0.0, double phaseShift = 0.0);

// The default path's rest pose, waved fast: up to about 2 m/s and 10 rad/s.
MotionConfig fastPath(double lateral = 0.0, double phaseShift = 0.0);

// A wand whose tip swings towards the camera and back: at one end of the swing
// the camera looks down its axis from about 20 degrees, at the other its LEDs
// are seen from the side.
MotionConfig towardsCameraPath(double lateral = 0.0, double phaseShift = 0.0);

// A wearer's head looking about slowly, a few centimetres and degrees, from
// the origin; moving from time 0.
MotionConfig headPath(double phaseShift = 0.0);

}  // namespace sim::wand
