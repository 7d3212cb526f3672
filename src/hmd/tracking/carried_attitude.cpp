#include "hmd/tracking/carried_attitude.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

#include "hmd/tracking/imu_utils.h"
#include "hmd/tracking/wand_layout.h"

namespace hmd::tracking {

using Eigen::Quaternionf;
using Eigen::Vector3f;

namespace {

// A rest whose forces and rates scatter no more than twice the sensors' noise
// (per axis, one standard deviation) and whose mean rate is within any bias
// the gyro may have is a wand lying still: its mean rate is the gyro's bias
// and the accelerometer's bias alone tilts its gravity.
constexpr float kQuietNoiseMultiple = 2.0f;
constexpr float kMaxRestBiasMultiple = 5.0f;
constexpr float kCarriedSigmaMultiple = 3.0f;
// Samples lost on the way leave turns the gyro never showed: the carried
// attitude is then unknown, whatever its bias says.
constexpr std::int64_t kMaxCarriedIntervalNs = 5'000'000;

float seconds(std::int64_t ns) { return static_cast<float>(ns) / 1e9f; }

}  // namespace

float CarriedAttitude::sigma() const {
    return originSigma_ + gyroBiasSigma_ * seconds(timeNs_ - originNs_) +
           kGyroScaleTolerance * origin_.angularDistance(orientation_);
}

void CarriedAttitude::carryFrom(const Quaternionf& orientation, const Vector3f& gyroBias, float gyroBiasSigma,
                                float originSigma, std::int64_t timeNs) {
    orientation_ = orientation;
    origin_ = orientation;
    gyroBias_ = gyroBias;
    gyroBiasSigma_ = gyroBiasSigma;
    originSigma_ = originSigma;
    originNs_ = timeNs;
    timeNs_ = timeNs;
    valid_ = true;
}

void CarriedAttitude::fromRest(const Quaternionf& q0, const StillnessDetector& rest, const WandTrackerConfig& config,
                               std::int64_t timeNs) {
    const float k2 = kQuietNoiseMultiple * kQuietNoiseMultiple;
    const bool quiet = rest.accelScatter() <= 3.0f * k2 * config.accelNoiseSigma * config.accelNoiseSigma &&
                       rest.gyroScatter() <= 3.0f * k2 * config.gyroNoiseSigma * config.gyroNoiseSigma &&
                       rest.gyroMean().norm() <= kMaxRestBiasMultiple * config.gyroBiasSigma;
    if (!quiet || valid_) return;
    carryFrom(q0, rest.gyroMean(),
              kCarriedSigmaMultiple * config.gyroNoiseSigma / std::sqrt(static_cast<float>(StillnessDetector::kWindow)),
              kCarriedSigmaMultiple * config.accelBiasSigma / kStandardGravity.norm(), timeNs);
}

void CarriedAttitude::fromTrack(const ErrorStateFilter& filter, std::int64_t timeNs) {
    const TrackerState& x = filter.state();
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen;
    eigen.computeDirect(filter.covariance().block<3, 3>(kErrTheta, kErrTheta), Eigen::EigenvaluesOnly);
    fromCurrentTrack_ = true;
    carryFrom(x.orientation, x.gyroBias, std::sqrt(filter.covariance().diagonal().segment<3>(kErrGyroBias).maxCoeff()),
              std::sqrt(std::max(0.0f, eigen.eigenvalues().maxCoeff())), timeNs);
}

void CarriedAttitude::advance(const ImuSample& s0, const ImuSample& s1, float dt) {
    if (s1.timestampNs - s0.timestampNs > kMaxCarriedIntervalNs) valid_ = false;
    if (!valid_ || s0.timestampNs < timeNs_) return;
    const Quaternionf dq = rk4RotationIncrement(s0.gyro - gyroBias_, s1.gyro - gyroBias_, dt);
    orientation_ = (dq.inverse() * orientation_).normalized();
    timeNs_ = s1.timestampNs;
}

}  // namespace hmd::tracking
