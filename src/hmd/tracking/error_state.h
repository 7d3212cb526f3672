#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

// Conventions shared by the wand filters. Every correction is an error vector
// injected into the nominal state and then forgotten; a rotation error δθ
// corrects an orientation q to q ⊗ (−½δθ, 1), which is why the Jacobians of
// world-frame vectors R(q)ᵀ·x carry −[x]×.
namespace hmd::tracking {

// The wand filter's error state: δθ, δp, δv, δbg, δba, δθe, δpe, δsa, three
// components each, at these offsets.
inline constexpr int kErrorStateSize = 24;
inline constexpr int kErrTheta = 0;
inline constexpr int kErrPosition = 3;
inline constexpr int kErrVelocity = 6;
inline constexpr int kErrGyroBias = 9;
inline constexpr int kErrAccelBias = 12;
inline constexpr int kErrExtrinsicRotation = 15;
inline constexpr int kErrExtrinsicOffset = 18;
inline constexpr int kErrAccelScale = 21;

using ErrorVector = Eigen::Matrix<float, kErrorStateSize, 1>;
using ErrorCovariance = Eigen::Matrix<float, kErrorStateSize, kErrorStateSize>;

// [x]×, so that crossMatrix(x)·y = x × y.
inline Eigen::Matrix3f crossMatrix(const Eigen::Vector3f& x) {
    Eigen::Matrix3f m;
    m << 0.0f, -x.z(), x.y(),  //
        x.z(), 0.0f, -x.x(),   //
        -x.y(), x.x(), 0.0f;
    return m;
}

// normalise(q ⊗ (−½δθ, w)): w is 1 for the first-order correction of the
// orientations and 1 − ¼‖δθ‖² for the extrinsic rotation.
inline Eigen::Quaternionf correctRotation(const Eigen::Quaternionf& q, const Eigen::Vector3f& dtheta, float w = 1.0f) {
    const Eigen::Vector3f v = -0.5f * dtheta;
    return (q * Eigen::Quaternionf(w, v.x(), v.y(), v.z())).normalized();
}

// P ← (I − K·H)·P·(I − K·H)ᵀ + K·R·Kᵀ: the Joseph form keeps P symmetric and
// positive semi-definite whatever rounding does to K.
template <int N, int M>
void josephUpdate(Eigen::Matrix<float, N, N>& P, const Eigen::Matrix<float, N, M>& K,
                  const Eigen::Matrix<float, M, N>& H, const Eigen::Matrix<float, M, M>& R) {
    const Eigen::Matrix<float, N, N> A = Eigen::Matrix<float, N, N>::Identity() - K * H;
    P = A * P * A.transpose() + K * R * K.transpose();
}

}  // namespace hmd::tracking
