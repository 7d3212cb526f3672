#pragma once

#include <array>

#include <Eigen/Core>

#include "hmd/tracking/imu_utils.h"

namespace hmd::tracking {

// The sensitivities of one IMU increment to the biases, in the earlier IMU
// frame. b[0..4] are for constant biases (0: rotation to the gyro bias, 1 and
// 2: dp and dv to the gyro bias, 3 and 4: dp and dv to the accelerometer bias);
// b[5..9] are for biases growing linearly from 0 over the interval (5: rotation,
// 6: dv to the gyro bias, 7: dv to the accelerometer bias, 8: dp to the gyro
// bias, 9: dp to the accelerometer bias). b[6] and b[8] carry the sign opposite
// to b[2] and b[1].
struct ImuIncrementJacobians {
    std::array<Eigen::Matrix3f, 10> b{};
};

struct ImuIncrementWithJacobians {
    ImuIncrement increment;
    ImuIncrementJacobians jacobians;
};

// The increment of preintegrateImu on the same inputs, and its sensitivities.
ImuIncrementWithJacobians preintegrateImuWithJacobians(const Eigen::Vector3f& omega0, const Eigen::Vector3f& omega1,
                                                       const Eigen::Vector3f& a0, const Eigen::Vector3f& a1, float dt);

}  // namespace hmd::tracking
