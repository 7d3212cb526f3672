/*
 * Follows tilt from gyro and accelerometer samples with an error state of tilt, gyro bias and
 * accelerometer bias. After initAttitude, each interval needs attitudePredict, which turns q_ and
 * grows P_, and then attitudeAccelUpdate, which reads both to correct q_ and the biases. The tilt
 * error is held in world axes, so its own block of F_ stays the identity.
 */
#include "hmd/tracking/attitude_filter.h"

#include "hmd/tracking/error_state.h"
#include "hmd/tracking/imu_utils.h"

namespace hmd::tracking {

using Eigen::Matrix3f;
using Eigen::Vector3f;

namespace {
constexpr int kTheta = 0;
constexpr int kGyroBias = 3;
constexpr int kAccelBias = 6;
constexpr float kSingularDeterminant = 1e-14f;
}  // namespace

void AttitudeFilter::initAttitude(const Eigen::Quaternionf& q0, const WandTrackerConfig& config) {
    const float sg = config.gyroNoiseSigma, sbg = config.gyroBiasSigma, sa = config.accelNoiseSigma,
                sba = config.accelBiasSigma;
    Eigen::Matrix<float, 9, 1> q;
    q << Vector3f::Constant(sg * sg), Vector3f::Constant(sbg * sbg), Vector3f::Constant(sba * sba);
    Q_ = q.asDiagonal();
    Racc_ = (sa * sa) * Matrix3f::Identity();
    q_ = q0;
    gyroBias_.setZero();
    accelBias_.setZero();
    Eigen::Matrix<float, 9, 1> p;
    p << Vector3f::Constant(1.0f), Vector3f::Constant(1e-8f), Vector3f::Constant(1e-4f);
    P_ = p.asDiagonal();
}

void AttitudeFilter::attitudePredict(const ImuIncrement& inc, const ImuIncrementJacobians& jac) {
    const Matrix3f Rt = q_.toRotationMatrix().transpose();
    const Matrix3f thetaFromBias = Rt * jac.b[0];
    const Matrix3f dtI = inc.dt * Matrix3f::Identity();
    // The rest of F_ keeps its identity start, and this block is overwritten on every call, so
    // nothing carries over between intervals.
    F_.block<3, 3>(kTheta, kGyroBias) = thetaFromBias;
    // Noise columns: n_g, n_bg, n_ba.
    G_.block<3, 3>(kTheta, 0) = thetaFromBias;
    G_.block<3, 3>(kTheta, 3) = Rt * jac.b[5];
    G_.block<3, 3>(kGyroBias, 3) = dtI;
    G_.block<3, 3>(kAccelBias, 6) = dtI;
    P_ = F_ * P_ * F_.transpose() + G_ * Q_ * G_.transpose();
    // q_ turns last because F_ and G_ need the attitude from the start of the interval.
    q_ = inc.dq.inverse() * q_;
}

void AttitudeFilter::attitudeAccelUpdate(const Vector3f& accel) {
    const Matrix3f R = q_.toRotationMatrix();
    const Vector3f predicted = accelBias_ - R * kStandardGravity;
    Eigen::Matrix<float, 3, 9> H = Eigen::Matrix<float, 3, 9>::Zero();
    // The cross product with gravity vanishes for a turn about the vertical, so a sample's
    // predicted force does not depend on heading.
    H.block<3, 3>(0, kTheta) = -R * crossMatrix(kStandardGravity);
    H.block<3, 3>(0, kAccelBias) = Matrix3f::Identity();

    const Vector3f y = accel - predicted;
    Matrix3f S = H * P_ * H.transpose() + Racc_;
    const float y2 = y.squaredNorm();
    const float trace = S.trace();
    // Motion or a knock makes the force disagree with gravity: widen S until
    // the innovation is one standard deviation, so it pulls only weakly.
    if (y2 > trace) S += ((y2 - trace) / 3.0f) * Matrix3f::Identity();
    // Negated so that a NaN determinant also returns before S is inverted.
    if (!(S.determinant() > kSingularDeterminant)) return;
    const Eigen::Matrix<float, 9, 3> K = P_ * H.transpose() * S.inverse();
    const Eigen::Matrix<float, 9, 1> dx = K * y;
    // K may come from a widened S; the Joseph form holds for a gain that is not optimal.
    josephUpdate(P_, K, H, Racc_);
    q_ = correctRotation(q_, dx.segment<3>(kTheta));
    gyroBias_ += dx.segment<3>(kGyroBias);
    accelBias_ += dx.segment<3>(kAccelBias);
}

bool AttitudeFilter::isAttitudeFinite() const {
    return P_.allFinite() && q_.coeffs().allFinite() && gyroBias_.allFinite() && accelBias_.allFinite();
}

}  // namespace hmd::tracking
