#include "hmd/tracking/error_state_filter.h"

#include <Eigen/Eigenvalues>

#include "hmd/tracking/wand_layout.h"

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

MountEstimate nominalMount() {
    MountEstimate m;
    m.rotation = kWandImuRotation;
    m.offset = kWandImuOffset;
    const Eigen::Vector3f axis = kWandImuRotation.conjugate() * Eigen::Vector3f::UnitZ();  // IMU axes
    m.covariance.topLeftCorner<3, 3>() = kMountTiltVariance * (Matrix3f::Identity() - axis * axis.transpose());
    m.covariance.bottomRightCorner<3, 3>() = kMountOffsetVariance * Matrix3f::Identity();
    return m;
}

ErrorCovariance trackStartCovariance(const WandTrackerConfig& config, const MountEstimate& mount) {
    ErrorVector d = ErrorVector::Zero();
    d.segment<3>(kErrTheta).setConstant(kStartAttitudeVariance);
    d.segment<3>(kErrPosition).setConstant(kStartPositionVariance);
    d.segment<3>(kErrVelocity).setConstant(kStartVelocityVariance);
    d.segment<3>(kErrGyroBias).setConstant(config.gyroBiasSigma * config.gyroBiasSigma);
    d.segment<3>(kErrAccelBias).setConstant(config.accelBiasSigma * config.accelBiasSigma);
    d.segment<3>(kErrAccelScale).setConstant(kAccelScaleVariance);
    ErrorCovariance P = d.asDiagonal();
    P.block<6, 6>(kErrExtrinsicRotation, kErrExtrinsicRotation) = mount.covariance;
    // The start-up fix turns the wand about the vertical until its LED line
    // lies where the camera sees it, through the mount it assumes: a tilted
    // mount turns it, the more the nearer upright the wand is (by 1/sin of
    // its lean off the vertical, two for 30°). Gravity says nothing of that
    // heading, and the LEDs tell it from the mount only once the wand turns.
    P(kErrTheta + 2, kErrTheta + 2) += 4.0f * mount.covariance.topLeftCorner<3, 3>().trace();
    return P;
}

ErrorCovariance trackStartCovariance(const WandTrackerConfig& config, const MountEstimate& mount,
                                     const Eigen::Quaternionf& q) {
    ErrorCovariance P = trackStartCovariance(config, mount);
    // The rest read gravity as (I + diag(δs))·f and levelled the wand on it:
    // the misreading's part across the vertical, in world axes, tilted the
    // start about the horizontal axis across it.
    const float g = kStandardGravity.norm();
    const Eigen::Vector3f up = Eigen::Vector3f::UnitZ();
    const Eigen::Vector3f force = q * (g * up);  // IMU axes
    const Matrix3f J = 1.0f / g * crossMatrix(up) * q.conjugate().toRotationMatrix() * force.asDiagonal();
    const Matrix3f Pss = P.block<3, 3>(kErrAccelScale, kErrAccelScale);
    P.block<3, 3>(kErrTheta, kErrTheta) += J * Pss * J.transpose();
    P.block<3, 3>(kErrTheta, kErrAccelScale) = J * Pss;
    P.block<3, 3>(kErrAccelScale, kErrTheta) = (J * Pss).transpose();
    return P;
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
    s.accelScale += dx.segment<3>(kErrAccelScale);
}

void ErrorStateFilter::widenGyroBias(const Eigen::Vector3f& variance) {
    P_.diagonal().segment<3>(kErrGyroBias) += variance;
}

Matrix3f ErrorStateFilter::wandAttitudeCovariance() const {
    // R(e ⊗ δe)·R(q ⊗ δq) turns world vectors into the LED frame; its error in
    // world axes is δθ + R(q)ᵀ·δθe.
    const Matrix3f Rt = state_.orientation.toRotationMatrix().transpose();
    const Matrix3f Pte = P_.block<3, 3>(kErrTheta, kErrExtrinsicRotation);
    const Matrix3f RtPet = Rt * Pte.transpose();
    return P_.block<3, 3>(kErrTheta, kErrTheta) + RtPet + RtPet.transpose() +
           Rt * P_.block<3, 3>(kErrExtrinsicRotation, kErrExtrinsicRotation) * Rt.transpose();
}

Matrix3f ErrorStateFilter::attitudeCovarianceGivenMount() const {
    // Conditioned on the mount's rotation only in the directions it is
    // uncertain in: about the wand's axis it has no variance to divide by.
    Eigen::SelfAdjointEigenSolver<Matrix3f> eigen;
    eigen.computeDirect(P_.block<3, 3>(kErrExtrinsicRotation, kErrExtrinsicRotation));
    const Eigen::Vector3f& lambda = eigen.eigenvalues();
    const float floor = 1e-6f * lambda.maxCoeff();
    Eigen::Vector3f inverse = Eigen::Vector3f::Zero();
    for (int i = 0; i < 3; ++i) {
        if (lambda(i) > floor && lambda(i) > 1e-20f) inverse(i) = 1.0f / lambda(i);
    }
    const Matrix3f C = P_.block<3, 3>(kErrTheta, kErrExtrinsicRotation) * eigen.eigenvectors();
    const Matrix3f given = P_.block<3, 3>(kErrTheta, kErrTheta) - C * inverse.asDiagonal() * C.transpose();
    return 0.5f * (given + given.transpose());
}

MountEstimate ErrorStateFilter::mount() const {
    return {state_.extrinsicRotation, state_.extrinsicOffset,
            P_.block<6, 6>(kErrExtrinsicRotation, kErrExtrinsicRotation)};
}

void ErrorStateFilter::setState(const TrackerState& state, const ErrorCovariance& P) {
    state_ = state;
    P_ = P;
}

void ErrorStateFilter::propagateCovariance(const ImuIncrement& inc, const ImuIncrementJacobians& jac,
                                           const Eigen::Vector3f& force) {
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
    // A scale error δs misreads the force f as a bias diag(f)·δs would.
    F_.block<3, 3>(kErrPosition, kErrAccelScale) = Rt * B[3] * force.asDiagonal();
    F_.block<3, 3>(kErrVelocity, kErrAccelScale) = Rt * B[4] * force.asDiagonal();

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

    // Only the rows of δθ, δp and δv differ from the identity: F·P·Fᵀ then
    // changes those rows, and those columns, alone.
    constexpr int kMoved = 9;
    constexpr int kKept = kErrorStateSize - kMoved;
    const Eigen::Matrix<float, kMoved, kErrorStateSize> FP = F_.topRows<kMoved>() * P_;
    P_.topLeftCorner<kMoved, kMoved>() = FP * F_.topRows<kMoved>().transpose();
    P_.topRightCorner<kMoved, kKept>() = FP.rightCols<kKept>();
    P_.bottomLeftCorner<kKept, kMoved>() = FP.rightCols<kKept>().transpose();
    P_.topLeftCorner<15, 15>() += G_ * Q_ * G_.transpose();
    P_.block<3, 3>(kErrAccelScale, kErrAccelScale).diagonal().array() += kAccelScaleWalkVariance * inc.dt;
    // P comes from the corrections a little off symmetric, and the product
    // above takes both cross blocks from one side of it: the two sides are
    // made one again, or the difference grows step by step.
    const ErrorCovariance T = P_.transpose();
    P_ = 0.5f * (P_ + T);

    applyImuIncrement(inc, state_.orientation, state_.position, state_.velocity);
}

}  // namespace hmd::tracking
