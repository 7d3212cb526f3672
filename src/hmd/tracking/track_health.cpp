#include "hmd/tracking/track_health.h"

#include <Eigen/Eigenvalues>

#include "hmd/tracking/start_fix.h"

namespace hmd::tracking {

namespace {

// A window of innovations fails one time in thirty thousand.
constexpr float kConsistencyZ = 4.0f;

}  // namespace

void TrackHealth::begin(bool tiltKnown) {
    tiltKnown_ = tiltKnown;
    innovationCount_ = 0;
    trialFrames_ = 0;
    weakTrialFrames_ = 0;
    uncontestedFrames_ = kUncontestedFrames;
    windowConsistent_ = true;
    gavePoses_ = false;
    retriedTrial_ = false;
}

TrackHealth::Innovations TrackHealth::windowTotal() const {
    Innovations total;
    for (std::size_t k = 0; k < windowFrames(); ++k) {
        total.nis += innovations_[k].nis;
        total.dof += innovations_[k].dof;
    }
    return total;
}

bool TrackHealth::windowFails(float nis, std::size_t dof) {
    innovations_[innovationCount_ % kConsistencyFrames] = {nis, dof};
    ++innovationCount_;
    const auto [sum, dofs] = windowTotal();
    // A new track is trusted after fewer frames than the window holds: what
    // the window has seen so far must pass the same bound, or a wrong start
    // would give poses until the first full window loses it.
    windowConsistent_ = !(sum > chiSquareQuantile(static_cast<float>(dofs), kConsistencyZ));
    if (innovationCount_ < kConsistencyFrames || dofs < 2 * kConsistencyFrames) return false;
    return !windowConsistent_;
}

bool TrackHealth::retryTrial() {
    if (retriedTrial_ || (gavePoses_ && innovationCount_ > 2 * kConsistencyFrames)) return false;
    retriedTrial_ = true;
    innovationCount_ = 0;
    trialFrames_ = 0;
    windowConsistent_ = true;
    return true;
}

bool TrackHealth::countTrialFrame(std::size_t leds) {
    if (uncontestedFrames_ < kUncontestedFrames) ++uncontestedFrames_;
    if (leds >= kTrialLeds) {
        trialFrames_ = std::min(trialFrames_ + 1, kTrialFrames);
        weakTrialFrames_ = 0;
        return true;
    }
    return ++weakTrialFrames_ < kMaxWeakTrialFrames;
}

bool TrackHealth::trusted(const ErrorStateFilter& filter) const {
    if (!windowConsistent_) return false;
    // The worst direction counts, not the world axes': a roll about a slanted
    // wand axis spreads over all three, and no diagonal element shows it whole.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen;
    eigen.computeDirect(filter.attitudeCovarianceGivenMount(), Eigen::EigenvaluesOnly);
    const float bound = tiltKnown_ ? kMaxTrustedKnownTiltAttitudeVariance : kMaxTrustedAttitudeVariance;
    if (eigen.eigenvalues().maxCoeff() > bound) return false;
    // The pose carries the mount's rotation error too, which at rest no LED
    // tells from the IMU's.
    eigen.computeDirect(filter.wandAttitudeCovariance(), Eigen::EigenvaluesOnly);
    if (eigen.eigenvalues().maxCoeff() > kMaxTrustedWandAttitudeVariance) return false;
    eigen.computeDirect(filter.covariance().block<3, 3>(kErrPosition, kErrPosition), Eigen::EigenvaluesOnly);
    return eigen.eigenvalues().maxCoeff() <= kMaxTrustedPositionVariance;
}

}  // namespace hmd::tracking
