#include "hmd/tracking/error_state_filter.h"

namespace hmd::tracking {

using Eigen::Matrix3f;

ProcessNoise processNoiseFromConfig(const WandTrackerConfig& config) {
    const float sigmas[4] = {config.gyroNoiseSigma, config.gyroBiasSigma, config.accelNoiseSigma,
                             config.accelBiasSigma};
    ProcessNoise Q = ProcessNoise::Zero();
    for (int block = 0; block < 4; ++block) {
        const float variance = sigmas[block] * sigmas[block];
        for (int i = 0; i < 3; ++i) Q(3 * block + i, 3 * block + i) = variance;
    }
    return Q;
}

ErrorCovariance trackStartCovariance(const WandTrackerConfig& config) {
    ErrorVector d = ErrorVector::Zero();
    d.segment<3>(kErrTheta).setConstant(kStartAttitudeVariance);
    d.segment<3>(kErrPosition).setConstant(kStartPositionVariance);
    d.segment<3>(kErrVelocity).setConstant(kStartVelocityVariance);
    d.segment<3>(kErrGyroBias).setConstant(config.gyroBiasSigma * config.gyroBiasSigma);
    d.segment<3>(kErrAccelBias).setConstant(config.accelBiasSigma * config.accelBiasSigma);
    // The mount's rotation is left fixed: estimated from the mount tolerance
    // it traded the clean wands' orientation for the tilted ones'. Its turn
    // about the wand's axis no LED could ever show.
    d.segment<3>(kErrExtrinsicOffset).setConstant(kMountOffsetVariance);
    return d.asDiagonal();
}

void injectErrorState(TrackerState& s, const ErrorVector& dx) {
    s.orientation = correctRotation(s.orientation, dx.segment<3>(kErrTheta));
    s.position += dx.segment<3>(kErrPosition);
    s.velocity += dx.segment<3>(kErrVelocity);
    s.gyroBias += dx.segment<3>(kErrGyroBias);
    s.accelBias += dx.segment<3>(kErrAccelBias);
    const Eigen::Vector3f dThetaE = dx.segment<3>(kErrExtrinsicRotation);
    s.extrinsicRotation = correctRotation(s.extrinsicRotation, dThetaE, 1.0f - 0.25f * dThetaE.squaredNorm());
    s.extrinsicOffset += dx.segment<3>(kErrExtrinsicOffset);
}

void ErrorStateFilter::widenBiases(const Eigen::Vector3f& gyroVariance, const Eigen::Vector3f& accelVariance) {
    P_.diagonal().segment<3>(kErrGyroBias) += gyroVariance;
    P_.diagonal().segment<3>(kErrAccelBias) += accelVariance;
}

void ErrorStateFilter::setState(const TrackerState& state, const ErrorCovariance& P) {
    state_ = state;
    P_ = P;
}

void ErrorStateFilter::propagateCovariance(const ImuIncrement& inc, const ImuIncrementJacobians& jac) {
    const auto& B = jac.b;
    const Matrix3f Rt = state_.orientation.toRotationMatrix().transpose();
    const Matrix3f dtI = inc.dt * Matrix3f::Identity();

    // Only these blocks of F and G ever differ from the identity and zero.
    F_.block<3, 3>(kErrTheta, kErrGyroBias) = Rt * B[0];
    F_.block<3, 3>(kErrPosition, kErrTheta) = -crossMatrix(Rt * inc.dp);
    F_.block<3, 3>(kErrPosition, kErrVelocity) = dtI;
    F_.block<3, 3>(kErrPosition, kErrGyroBias) = Rt * B[1];
    F_.block<3, 3>(kErrPosition, kErrAccelBias) = Rt * B[3];
    F_.block<3, 3>(kErrVelocity, kErrTheta) = -crossMatrix(Rt * inc.dv);
    F_.block<3, 3>(kErrVelocity, kErrGyroBias) = Rt * B[2];
    F_.block<3, 3>(kErrVelocity, kErrAccelBias) = Rt * B[4];

    // Columns: n_g, n_bg, n_a, n_ba.
    G_.block<3, 3>(kErrTheta, 0) = Rt * B[0];
    G_.block<3, 3>(kErrTheta, 3) = Rt * B[5];
    G_.block<3, 3>(kErrPosition, 0) = -(Rt * B[1]);
    G_.block<3, 3>(kErrPosition, 3) = Rt * B[8];
    G_.block<3, 3>(kErrPosition, 6) = Rt * B[3];
    G_.block<3, 3>(kErrPosition, 9) = Rt * B[9];
    G_.block<3, 3>(kErrVelocity, 0) = -(Rt * B[2]);
    G_.block<3, 3>(kErrVelocity, 3) = Rt * B[6];
    G_.block<3, 3>(kErrVelocity, 6) = Rt * B[4];
    G_.block<3, 3>(kErrVelocity, 9) = Rt * B[7];
    G_.block<3, 3>(kErrGyroBias, 3) = dtI;
    G_.block<3, 3>(kErrAccelBias, 9) = dtI;

    ErrorCovariance next = F_ * P_ * F_.transpose();
    next.topLeftCorner<15, 15>() += G_ * Q_ * G_.transpose();
    P_ = next;

    applyImuIncrement(inc, state_.orientation, state_.position, state_.velocity);
}

}  // namespace hmd::tracking
