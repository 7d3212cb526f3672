#include "hmd/tracking/wand_tracker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <span>

#include <Eigen/Eigenvalues>

#include "hmd/tracking/imu_jacobians.h"
#include "hmd/tracking/imu_utils.h"
#include "hmd/tracking/led_measurement.h"
#include "hmd/tracking/led_update.h"
#include "hmd/tracking/start_fix.h"
#include "hmd/tracking/wand_bootstrap.h"
#include "logg/log.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

using Eigen::Matrix2f;
using Eigen::Quaternionf;
using Eigen::Vector2f;
using Eigen::Vector3f;

namespace {

// 2⁻¹⁴ rad²: the tilt must be known to about 0.45° before a fix is trusted.
constexpr float kMaxTiltVariance = 6.1035156e-05f;

float seconds(std::int64_t ns) { return static_cast<float>(ns) / 1e9f; }

ImuSample withoutBiases(const ImuSample& s, const Vector3f& gyroBias, const Vector3f& accelBias) {
    return {s.gyro - gyroBias, s.accel - accelBias, s.timestampNs};
}

// The sample at t between s0 and s1.
ImuSample interpolate(const ImuSample& s0, const ImuSample& s1, std::int64_t t) {
    const float a = static_cast<float>(s1.timestampNs - t) / static_cast<float>(s1.timestampNs - s0.timestampNs);
    const float b = static_cast<float>(1.0 - static_cast<double>(a));
    return {a * s0.gyro + b * s1.gyro, a * s0.accel + b * s1.accel, t};
}

// A wand whose specific force strays this far from gravity (m/s²), or that
// turns this fast (rad/s), is moving; for this long afterwards the attitude
// filter's gravity carries the motion's error.
constexpr float kMovingAccelDeviation = 0.15f;
constexpr float kMovingRate = 0.15f;
constexpr std::int64_t kAttitudeSettleNs = 2'000'000'000;
// The attitude a start-up fix has, one standard deviation: at rest the
// attitude filter's half a degree, in motion what its gravity may be off by.
constexpr float kMovingStartAttitudeVariance = 7.615435e-3f;  // (5°)²
// A scale error turns each change of rate into the same share of a change of
// the bias it passes for, sample after sample, so over a turn those changes
// add up; widened by each sample's change squared, as a random walk is, the
// bias would be held known far too well after a turn spread over many
// samples. Three times the tolerance makes up part of it: with 1% scale
// errors, 0.54 degrees RMSE becomes 0.49 and the tracks are no longer lost.
constexpr float kGyroScaleWidening = 3 * kGyroScaleTolerance;
// Once the LEDs before it have corrected a track, an LED's blob lies this far
// (squared Mahalanobis distance) from the prediction at most, or it is not
// that LED's: a wand's own blob lies further one time in three thousand.
constexpr float kOutlierGate = 16.0f;

void logNonFiniteAttitude(const AttitudeFilter& f) {
    const Quaternionf& q = f.orientation();
    const Vector3f& bg = f.gyroBias();
    const Vector3f& ba = f.accelBias();
    logg::logWarning("bad wand tracking value detected; resetting:");
    logg::logWarning("{:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e}", q.x(),
                     q.y(), q.z(), q.w(), bg.x(), bg.y(), bg.z(), ba.x(), ba.y(), ba.z());
    const auto& P = f.covariance();
    for (int r = 0; r < 9; ++r) {
        logg::logWarning("{:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e} {:11.4e}", P(r, 0),
                         P(r, 1), P(r, 2), P(r, 3), P(r, 4), P(r, 5), P(r, 6), P(r, 7), P(r, 8));
    }
}

}  // namespace

WandTracker::WandTracker(const WandTrackerConfig& config) : config_(config), chains_(config) {
    filter_.setProcessNoise(processNoiseFromConfig(config_));
}

void WandTracker::clearFrameResults() {
    chains_.clear();
    takenBlobs_.clear();
}

core::Result<> WandTracker::addImuSample(const ImuSample& sample) {
    clearFrameResults();
    if (!imuSamples_.empty() && imuSamples_.back().timestampNs >= sample.timestampNs) {
        const std::int64_t newest = imuSamples_.back().timestampNs;
        imuSamples_.clear();
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "IMU sample has bad timestamp: {} (< {})", sample.timestampNs, newest);
    }
    if (imuSamples_.full()) imuSamples_.pop_front();
    imuSamples_.push_back(sample);
    return {};
}

core::Result<> WandTracker::processFrame(const GlassesPose& glasses, const BlobFrameView& frame) {
    const std::int64_t t = frame.timeNs;
    clearFrameResults();
    const bool wasTracked = !lost_;
    // Only a track that has measured its trial frames is worth carrying: a
    // fresh one that found too few of its LEDs is as likely a wrong start.
    const bool established = config_.enabled != 0 && trialPassed();
    // A track is learnt from once its trust has outlived the frame that gave
    // it, in which another wand's track may still contest its blobs.
    const bool wasTrusted = poseTrusted();
    // Unsigned, so that a frame older than the last update counts as a gap too.
    if (static_cast<std::uint64_t>(t - lastUpdateTime_) > kMaxUpdateGapNs) lost_ = true;
    // A track lost only for want of LEDs leaves its attitude to the gyro; any
    // other loss may have followed a diverged state.
    const bool lostByGap = wasTracked && lost_;
    if (lostByGap && established && t > lastUpdateTime_) {
        coasting_ = true;
        coastFromNs_ = t;
    }
    if (config_.enabled == 0) lost_ = true;
    if (config_.enabled == 0 || (coasting_ && t - coastFromNs_ > kMaxCoastNs)) coasting_ = false;
    propagateTo(t);
    const auto samplesReachFrame = [&] { return !imuSamples_.empty() && imuSamples_.front().timestampNs == t; };
    if (!samplesReachFrame()) {
        lost_ = true;
        coasting_ = false;
    }

    const bool resuming = lost_ && coasting_;
    if (resuming) resume(glasses, frame);
    if (lost_) {
        initialize(glasses, frame);
    } else if (!resuming) {
        update(glasses, frame);
    }

    // A wand far from the glasses, or inside the wearer's head, is a diverged
    // filter; one whose position the filter no longer knows gives no pose.
    const Vector3f& p = filter_.state().position;
    const bool implausible = filter_.covariance().diagonal().segment<3>(kErrPosition).maxCoeff() >
                                 kMaxPositionVariance ||
                             p.squaredNorm() > 2.0f ||
                             (std::abs(p.x()) < 0.4f && std::abs(p.y()) < 0.4f && p.z() < -0.03f) ||
                             !samplesReachFrame();
    if (implausible) {
        lost_ = true;
        // A coast ends where its state would lose a track.
        coasting_ = false;
    }
    // Only an attitude this track gave can have come from its divergence; one
    // carried from a rest or an earlier track is as good as before it began.
    if (wasTracked && lost_ && !lostByGap) carried_.trackDiverged();
    if (config_.enabled != 0 && !lost_ && poseTrusted()) health_.gavePose();
    if (config_.enabled != 0 && wasTrusted && poseTrusted()) {
        carried_.fromTrack(filter_, filterTime_);
        mount_ = filter_.mount();
    }
    return {};
}

core::Result<WandTracker::StateAtTime> WandTracker::getState() const {
    return StateAtTime{filter_.state(), filterTime_};
}

void WandTracker::propagateTo(std::int64_t t) {
    while (imuSamples_.size() >= 2) {
        const ImuSample s0 = imuSamples_.front();
        if (s0.timestampNs >= t) return;
        ImuSample s1 = imuSamples_[1];
        if (t < s1.timestampNs) {
            // The frame falls inside this interval: its sample starts the next one.
            s1 = interpolate(s0, s1, t);
            imuSamples_.front() = s1;
        } else {
            imuSamples_.pop_front();
        }
        feedInterval(s0, s1);
    }
}

void WandTracker::feedInterval(const ImuSample& s0, const ImuSample& s1) {
    const float dt = seconds(s1.timestampNs - s0.timestampNs);
    if (std::abs(s1.accel.norm() - kStandardGravity.norm()) > kMovingAccelDeviation ||
        (s1.gyro - attitude_.gyroBias()).norm() > kMovingRate)
        lastMovingNs_ = s1.timestampNs;
    if (lost_) {
        const ImuSample b0 = withoutBiases(s0, attitude_.gyroBias(), attitude_.accelBias());
        const ImuSample b1 = withoutBiases(s1, attitude_.gyroBias(), attitude_.accelBias());
        search_.integrate(b0, b1);
    }
    if (!lost_ || coasting_) {
        const TrackerState& x = filter_.state();
        const Vector3f g0 = s0.gyro - x.gyroBias, g1 = s1.gyro - x.gyroBias;
        const Vector3f a0 = correctedForce(x, s0.accel), a1 = correctedForce(x, s1.accel);
        const ImuIncrementWithJacobians inc = preintegrateImuWithJacobians(g0, g1, a0, a1, dt);
        filter_.propagateCovariance(inc.increment, inc.jacobians, 0.5f * (a0 + a1));
        filter_.widenGyroBias((kGyroScaleWidening * (g1 - g0)).cwiseAbs2());
        filterTime_ = s1.timestampNs;
    }

    if (!attitudeUninitialised_) {
        const Vector3f g0 = s0.gyro - attitude_.gyroBias();
        const Vector3f g1 = s1.gyro - attitude_.gyroBias();
        const ImuIncrementWithJacobians inc =
            preintegrateImuWithJacobians(g0, g1, Vector3f::Zero(), Vector3f::Zero(), dt);
        attitude_.attitudePredict(inc.increment, inc.jacobians);
        attitude_.attitudeAccelUpdate(s1.accel);
        if (!attitude_.isAttitudeFinite()) {
            logNonFiniteAttitude(attitude_);
            attitudeUninitialised_ = true;
            // Its NaN biases would otherwise correct the bootstrap samples.
            attitude_.reset();
            stillness_.reset();
        }
    } else if (const auto q0 = stillness_.detectStillness(s0)) {
        attitude_.initAttitude(*q0, config_);
        attitudeUninitialised_ = false;
        carried_.fromRest(*q0, stillness_, config_, s0.timestampNs);
    }
    carried_.advance(s0, s1, dt);
}

void WandTracker::initialize(const GlassesPose& glasses, const BlobFrameView& frame) {
    if (attitudeUninitialised_) return;
    // The gyro carries the attitude of a rest or of the last track through
    // motion that drags the attitude filter's gravity.
    const bool carried = carried_.usable();
    const auto& Patt = attitude_.covariance();
    if (!carried && std::max(Patt(0, 0), Patt(1, 1)) > kMaxTiltVariance) return;
    const Vector3f up = (carried ? carried_.orientation() : attitude_.orientation()) * Vector3f::UnitZ();
    const Vector3f upModel = kWandImuRotation * up;
    const bool moving = !carried && frame.timeNs - kAttitudeSettleNs < lastMovingNs_;
    const auto start = search_.search(config_, glasses, frame, upModel, moving, noise_, chains_);
    if (!start) return;
    const Fix& fix = start->fix;
    TrackerState seed;
    seed.orientation = kWandImuRotation.conjugate() * fix.pose.orientation;
    seed.position = fix.pose.position + fix.pose.orientation.conjugate() * kWandImuOffset;
    // A wand tracked before starts from what its tracks learnt of its mount.
    seed.extrinsicRotation = mount_.rotation;
    seed.extrinsicOffset = mount_.offset;
    if (start->velocity) {
        search_.clear();
        seed.velocity = *start->velocity;
        seed.gyroBias = carried ? carried_.gyroBias() : attitude_.gyroBias();
        seed.accelBias = attitude_.accelBias();
        // The tilt came from the gravity read where the carried attitude set
        // out, or read now; a moving start's from no gravity read.
        ErrorCovariance P = moving ? trackStartCovariance(config_, mount_)
                                   : trackStartCovariance(config_, mount_, carried ? carried_.origin() : seed.orientation);
        if (moving) {
            P.diagonal().segment<3>(kErrTheta).setConstant(kMovingStartAttitudeVariance);
        } else {
            // Each start-up fix tells the heading anew from its own blobs: the
            // fixes that gave the velocity, agreeing, know it better together.
            const MeanFix mean = meanOfFixes(seed.orientation, {start->earlier.data(), start->earlier.size()},
                                             std::sqrt(fix.headingVariance));
            seed.orientation = mean.orientation;
            // The attitude error is a turn in the world frame: its z is the heading.
            P(kErrTheta + 2, kErrTheta + 2) += fix.headingVariance / static_cast<float>(mean.count);
        }
        filter_.setState(seed, P);
        takenBlobs_.clear();
        for (const LedBlobPair& pair : start->pairs) {
            if (!takenBlobs_.full()) takenBlobs_.push_back({pair.imageX, pair.imageY});
        }
        beginTrack(frame.timeNs);
        return;
    }
    if (config_.enabled != 0) return;
    // A disabled wand is only placed, never tracked: it shows where its LEDs are.
    filter_.setState(seed, ErrorCovariance::Zero());
    lost_ = false;
}

float WandTracker::windowMisfit() const {
    const auto [sum, dofs] = health_.windowTotal();
    return dofs == 0 ? 0.0f : noise_.scale() * sum / static_cast<float>(dofs);
}

void WandTracker::resume(const GlassesPose& glasses, const BlobFrameView& frame) {
    const std::int64_t lastUpdate = lastUpdateTime_;
    lost_ = false;
    const std::size_t leds = update(glasses, frame);
    if (lost_) {
        // Its innovations, or a slip along its row, would have lost the track.
        coasting_ = false;
        return;
    }
    if (leds >= kResumeLeds && lastUpdateTime_ == frame.timeNs) {
        coasting_ = false;
        return;
    }
    lost_ = true;
    lastUpdateTime_ = lastUpdate;
    clearFrameResults();
}

std::size_t WandTracker::update(const GlassesPose& glasses, const BlobFrameView& frame) {
    const float sigma2 = config_.imageSigma * config_.imageSigma;
    const Matrix2f Rz = noise_.scale() * sigma2 * Matrix2f::Identity();
    std::array<LedPrediction, kWandLedCount> predicted{};

    filter_.beginUpdate();
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (!ledLit(config_, i)) continue;
        predicted[i] = filter_.predictLedObservation(Vector3f(0.0f, 0.0f, config_.ledOffsets[i]), glasses.orientation,
                                                     glasses.position);
    }
    const auto measurement = measureLeds(config_, predicted, frame.centroids, Rz, noise_.scale(), chains_);
    if (!measurement) {
        filter_.endUpdate();
        return 0;
    }
    const LedMeasurements& measured = *measurement;

    // A track slipped along its row by an LED's spacing explains the LEDs it
    // lands on, consistently, a few centimetres off, while the wand's other
    // LEDs lie on its line outside every gate: with them, the blobs it
    // measured make the wand's chain, read one LED along. A hand over the wand
    // leaves no blob there.
    LedBlobPairList taken;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (measured[i].valid) taken.push_back({measured[i].z.x(), measured[i].z.y(), 0.0f, config_.ledOffsets[i]});
    }
    if (slip_.observe(config_, predicted, taken, frame.centroids, Rz, noise_.scale(), health_.gavePoses(), chains_))
        lost_ = true;

    float nis = 0;
    std::size_t dof = 0;
    // The LEDs whose blobs corrected the track.
    std::size_t used = 0;
    bool any = false;
    // Whether a lone LED's blob fell where the track knew it to within the
    // blob noise.
    bool tight = false;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (!measured[i].valid) continue;
        any = true;
        takenBlobs_.push_back({measured[i].z.x(), measured[i].z.y()});
        // Each LED is linearised about the state the previous ones corrected:
        // with the pass's first prediction the later LEDs would apply stale
        // innovations along the directions still uncertain.
        filter_.beginUpdate();
        const LedPrediction pred = filter_.predictLedObservation(Vector3f(0.0f, 0.0f, config_.ledOffsets[i]),
                                                                 glasses.orientation, glasses.position);
        const Matrix2f S = pred.covariance + measured[i].covariance;
        const float det = determinant2(S);
        const Vector2f y = measured[i].z - pred.point;
        if (det > 0.0f && y.allFinite()) {
            // A blob that the LEDs before it no longer explain is not this
            // LED's: another wand's, or clutter, in a gate that was wide. It
            // still counts in the window, as far as the gate reaches, so that
            // a track whose blobs keep missing is lost all the same.
            const float d2 = y.dot(inverse2(S, det) * y);
            nis += std::min(d2, kOutlierGate);
            dof += 2;
            if (d2 > kOutlierGate) {
                takenBlobs_.pop_back();
                continue;
            }
            ++used;
            tight = pred.covariance.trace() <= measured[i].covariance.trace();
            noise_.learnFromInnovation((y.squaredNorm() - pred.covariance.trace()) / (2.0f * sigma2),
                                       measured[i].covariance.trace() / S.trace());
        }
        filter_.updateWithLed(measured[i].z, pred, measured[i].covariance);
    }
    // Two LEDs in their gates keep the track alive, as a hand over the rest of
    // the wand leaves them, the IMU carrying what they do not show; its
    // innovations and its uncertainty lose it when that fails. One LED alone
    // in a gate widened by a coast may well be clutter: it corrects the track
    // but keeps it alive only where the track knew it to within the blob noise.
    if (used >= 2 || (used == 1 && tight)) lastUpdateTime_ = frame.timeNs;
    if (any) {
        filterTime_ = frame.timeNs;
        // A track whose LEDs keep landing further off than its covariance
        // allows has diverged, or follows something else: it is lost.
        if (dof > 0 && health_.windowFails(nis, dof)) {
            const auto [sum, dofs] = health_.windowTotal();
            noise_.learnFromWindow(sum, dofs);
            if (!health_.retryTrial()) lost_ = true;
        }
    }
    filter_.endUpdate();
    if (!trialPassed() && !health_.countTrialFrame(used)) {
        lost_ = true;
        noise_.forgetTrack();
    }
    return used;
}

bool WandTracker::poseTrusted() const {
    // A disabled wand is placed afresh at every frame and never tracked: its
    // placement is all the pose it has.
    if (config_.enabled == 0) return !lost_;
    return trialPassed() && !slip_.slipping() && health_.trusted(filter_);
}

void WandTracker::beginTrack(std::int64_t timeNs) {
    lastUpdateTime_ = timeNs;
    filterTime_ = timeNs;
    lost_ = false;
    coasting_ = false;
    noise_.trackStarted();
    slip_.reset();
    carried_.trackStarted();
    health_.begin();
}

void WandTracker::seedTrackForTest(const TrackerState& state, std::int64_t timeNs) {
    filter_.setState(state, trackStartCovariance(config_));
    beginTrack(timeNs);
}

}  // namespace hmd::tracking
