#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/imu_jacobians.h"
#include "hmd/tracking/records.h"

namespace hmd::tracking {

// An IMU-only error-state filter over (δθ, δbg, δba) that follows a wand's tilt
// from gravity until, and while, its LEDs are tracked. The heading is whatever
// the start gave; only the gravity direction and the biases are meaningful.
class AttitudeFilter {
public:
    using Covariance = Eigen::Matrix<float, 9, 9>;

    // Starts from q0 (R(q0) turns world vectors into the IMU frame) with zero
    // biases, an uncertain tilt and the noise of the wand's configuration.
    void initAttitude(const Eigen::Quaternionf& q0, const WandTrackerConfig& config);

    // The increment comes from the two gyro samples minus gyroBias(), with zero
    // accelerations.
    void attitudePredict(const ImuIncrement& increment, const ImuIncrementJacobians& jacobians);

    // Corrects with the raw accelerometer sample that ended the predicted
    // interval, taking it as gravity. A large innovation widens its own
    // covariance rather than being rejected.
    void attitudeAccelUpdate(const Eigen::Vector3f& accel);

    bool isAttitudeFinite() const;

    // Back to the state of construction. Used after a non-finite value: the
    // biases seed the bootstrap integration and the tracking filter, so a NaN
    // must not outlive the attitude that produced it.
    void reset() { *this = AttitudeFilter{}; }

    const Eigen::Quaternionf& orientation() const { return q_; }
    const Eigen::Vector3f& gyroBias() const { return gyroBias_; }
    const Eigen::Vector3f& accelBias() const { return accelBias_; }
    const Covariance& covariance() const { return P_; }
    // The world's up axis in the IMU frame.
    Eigen::Vector3f gravityDirection() const { return q_ * Eigen::Vector3f::UnitZ(); }

private:
    Eigen::Quaternionf q_ = Eigen::Quaternionf::Identity();
    Eigen::Vector3f gyroBias_ = Eigen::Vector3f::Zero();
    Eigen::Vector3f accelBias_ = Eigen::Vector3f::Zero();
    Covariance P_ = Covariance::Zero();
    Covariance F_ = Covariance::Identity();
    Covariance Q_ = Covariance::Zero();  // over (n_g, n_bg, n_ba)
    Covariance G_ = Covariance::Zero();
    Eigen::Matrix3f Racc_ = Eigen::Matrix3f::Zero();
};

}  // namespace hmd::tracking
