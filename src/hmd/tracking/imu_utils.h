#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/result.h"
#include "hmd/tracking/records.h"

// The motion model shared by every part of the wand tracker: the increments of
// orientation, velocity and position between two bias-corrected IMU samples,
// and the strapdown step that applies them to a navigation state.
namespace hmd::tracking {

// World z points up; a resting IMU measures the opposite of this.
inline const Eigen::Vector3f kStandardGravity(0.0f, 0.0f, -9.80665f);

struct ImuIncrement {
    float dt = 0;
    // R(dq) turns vectors of the later IMU frame into the earlier one.
    Eigen::Quaternionf dq = Eigen::Quaternionf::Identity();
    // Caused by the specific force alone, in the earlier frame, starting at rest.
    Eigen::Vector3f dp = Eigen::Vector3f::Zero();
    Eigen::Vector3f dv = Eigen::Vector3f::Zero();
};

// ½ q ⊗ (ω, 0): the attitude kinematics for a body-frame rate ω.
Eigen::Quaternionf quaternionRate(const Eigen::Vector3f& omega, const Eigen::Quaternionf& q);

// The rotation over h seconds of a rate that changes linearly from omega0 to
// omega1, by one classic Runge-Kutta step from the identity.
Eigen::Quaternionf rk4RotationIncrement(const Eigen::Vector3f& omega0, const Eigen::Vector3f& omega1, float h);

ImuIncrement preintegrateImu(const Eigen::Vector3f& omega0, const Eigen::Vector3f& omega1, const Eigen::Vector3f& a0,
                             const Eigen::Vector3f& a1, float dt);

// Applies an increment to an orientation, position and velocity: the
// orientation turns world vectors into the IMU frame, and gravity is added
// back to the specific-force increments.
void applyImuIncrement(const ImuIncrement& increment, Eigen::Quaternionf& orientation, Eigen::Vector3f& position,
                       Eigen::Vector3f& velocity);

// One strapdown step from s0 to s1 with the state's biases removed. Equal time
// stamps are refused and leave the state as it was; a later s0 integrates
// backwards.
[[nodiscard]] core::Result<> integrateImu(const ImuSample& s0, const ImuSample& s1, TrackerState& state);

}  // namespace hmd::tracking
