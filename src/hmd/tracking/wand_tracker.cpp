#include "hmd/tracking/wand_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>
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
    takenLeds_.clear();
    frameFix_.reset();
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
    const bool wasTracked = tracking();
    // A track is learnt from once its trust has outlived the frame that gave
    // it, in which another wand's track may still contest its blobs.
    const bool wasTrusted = poseTrusted();
    // A track lost only for want of LEDs leaves its attitude to the gyro; any
    // other loss may have followed a diverged state. Unsigned, so that a frame
    // older than the last update counts as a gap too.
    const bool lostByGap = wasTracked && static_cast<std::uint64_t>(t - lastUpdateTime_) > kMaxUpdateGapNs;
    if (lostByGap) {
        // Only a track that has passed its trial is worth carrying: a fresh
        // one that found too few of its LEDs is as likely a wrong start.
        if (phase_ == TrackPhase::kEstablished && t > lastUpdateTime_) {
            coastFromNs_ = t;
            enter(TrackPhase::kCoasting);
        } else {
            enter(TrackPhase::kLost);
        }
    }
    if (phase_ == TrackPhase::kPlaced || (phase_ == TrackPhase::kCoasting && t - coastFromNs_ > kMaxCoastNs))
        enter(TrackPhase::kLost);
    propagateTo(t);
    const auto samplesReachFrame = [&] { return !imuSamples_.empty() && imuSamples_.front().timestampNs == t; };
    if (!samplesReachFrame()) enter(TrackPhase::kLost);

    switch (phase_) {
    case TrackPhase::kCoasting:
        resume(glasses, frame);
        if (isLost()) initialize(glasses, frame);
        break;
    case TrackPhase::kLost:
        initialize(glasses, frame);
        break;
    case TrackPhase::kOnTrial:
    case TrackPhase::kEstablished:
        track(glasses, frame);
        break;
    case TrackPhase::kPlaced:
        break;
    }

    // A wand far from the glasses, or inside the wearer's head, is a diverged
    // filter; one whose position the filter no longer knows gives no pose. A
    // coast ends where its state would lose a track.
    const Vector3f& p = filter_.state().position;
    const bool implausible = filter_.covariance().diagonal().segment<3>(kErrPosition).maxCoeff() >
                                 kMaxPositionVariance ||
                             p.squaredNorm() > 2.0f ||
                             (std::abs(p.x()) < 0.4f && std::abs(p.y()) < 0.4f && p.z() < -0.03f) ||
                             !samplesReachFrame();
    if (implausible) enter(TrackPhase::kLost);
    if (wasTracked && isLost() && !lostByGap) carried_.trackDiverged();
    if (trustedTrack()) {
        health_.gavePose();
        if (wasTrusted) {
            carried_.fromTrack(filter_, filterTime_);
            mount_ = filter_.mount();
        }
    }
    return {};
}

void WandTracker::enter(TrackPhase next) {
    // A lost track's blobs are no longer its own.
    if (next == TrackPhase::kLost) takenLeds_.clear();
    phase_ = next;
}

void WandTracker::loseAndStartElsewhere() {
    search_.refuse(filter_.state().position, filter_.state().orientation, filterTime_);
    enter(TrackPhase::kLost);
}

void WandTracker::contest() {
    health_.contest();
    if (phase_ == TrackPhase::kEstablished) enter(TrackPhase::kOnTrial);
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
    if (isLost()) {
        const ImuSample b0 = withoutBiases(s0, attitude_.gyroBias(), attitude_.accelBias());
        const ImuSample b1 = withoutBiases(s1, attitude_.gyroBias(), attitude_.accelBias());
        search_.integrate(b0, b1);
    }
    if (tracking() || phase_ == TrackPhase::kCoasting) {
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

std::optional<Vector3f> WandTracker::imuUpModel() const {
    if (attitudeUninitialised_) return std::nullopt;
    // The gyro carries the attitude of a rest or of the last track through
    // motion that drags the attitude filter's gravity.
    const bool carried = carried_.usable();
    const auto& Patt = attitude_.covariance();
    if (!carried && std::max(Patt(0, 0), Patt(1, 1)) > kMaxTiltVariance) return std::nullopt;
    const Vector3f up = (carried ? carried_.orientation() : attitude_.orientation()) * Vector3f::UnitZ();
    return kWandImuRotation * up;
}

void WandTracker::initialize(const GlassesPose& glasses, const BlobFrameView& frame) {
    const auto up = imuUpModel();
    if (!up) return;
    const Vector3f& upModel = *up;
    const bool carried = carried_.usable();
    const bool moving = !carried && frame.timeNs - kAttitudeSettleNs < lastMovingNs_;
    const auto start = search_.search(config_, glasses, frame, upModel, moving, noise_, chains_);
    if (!start) return;
    const Fix& fix = start->fix;
    if (start->began) searchOdds_[start->buffer].clear();
    frameFix_ = FrameFix{fix.pose, start->buffer};
    TrackerState seed;
    seed.orientation = kWandImuRotation.conjugate() * fix.pose.orientation;
    seed.position = fix.pose.position + fix.pose.orientation.conjugate() * kWandImuOffset;
    // A wand tracked before starts from what its tracks learnt of its mount.
    seed.extrinsicRotation = mount_.rotation;
    seed.extrinsicOffset = mount_.offset;
    // A disabled wand is only placed, never tracked: it shows where its LEDs
    // are, from the start-up fixes' velocity once they give one.
    const bool placed = config_.enabled == 0;
    if (!start->velocity) {
        if (placed) {
            filter_.setState(seed, ErrorCovariance::Zero());
            enter(TrackPhase::kPlaced);
        }
        return;
    }
    search_.clear();
    frameFix_->started = true;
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
    takenLeds_.clear();
    for (const LedBlobPair& pair : start->pairs) {
        if (takenLeds_.full()) break;
        takenLeds_.push_back(pair);
    }
    beginTrack(frame.timeNs, !moving);
    leanOdds_ = searchOdds_[start->buffer];
    for (auto& odds : searchOdds_) odds.clear();
    if (placed) enter(TrackPhase::kPlaced);
}

float WandTracker::windowMisfit() const {
    const auto [sum, dofs] = health_.windowTotal();
    return dofs == 0 ? 0.0f : noise_.scale() * sum / static_cast<float>(dofs);
}

float WandTracker::leanOdds(const WandTracker* other) const {
    for (const LeanOdds& o : leanOdds_) {
        if (o.other == other) return o.logOdds;
    }
    return 0.0f;
}

void WandTracker::addLean(static_vector<LeanOdds, kMaxLeanOdds>& odds, const WandTracker* other, float logOdds) {
    for (LeanOdds& o : odds) {
        if (o.other == other) {
            o.logOdds += logOdds;
            return;
        }
    }
    if (!odds.full()) odds.push_back({other, logOdds});
}

void WandTracker::weighLean(const WandTracker* other, float logOdds) { addLean(leanOdds_, other, logOdds); }

std::optional<WandTracker::SearchFix> WandTracker::searchFix() const {
    if (!frameFix_) return std::nullopt;
    return SearchFix{frameFix_->pose, {chains_.pairs().data(), chains_.pairs().size()}};
}

void WandTracker::weighSearchFixLean(const WandTracker* other, float logOdds) {
    // The fix that started the track is its first frame.
    if (!frameFix_) return;
    addLean(frameFix_->started ? leanOdds_ : searchOdds_[frameFix_->buffer], other, logOdds);
}

void WandTracker::track(const GlassesPose& glasses, const BlobFrameView& frame) {
    const Update u = update(glasses, frame);
    if (u.keptAlive) lastUpdateTime_ = frame.timeNs;
    enter(u.lost ? TrackPhase::kLost : trackPhase());
}

void WandTracker::resume(const GlassesPose& glasses, const BlobFrameView& frame) {
    const Update u = update(glasses, frame);
    if (u.lost) {
        enter(TrackPhase::kLost);
    } else if (u.usedLeds >= kResumeLeds && u.keptAlive) {
        lastUpdateTime_ = frame.timeNs;
        enter(trackPhase());
    } else {
        // Too few LEDs where the track predicts them to take it up: what they
        // corrected stays, and the coast goes on.
        clearFrameResults();
    }
}

WandTracker::Update WandTracker::update(const GlassesPose& glasses, const BlobFrameView& frame) {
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
        return {};
    }
    const LedMeasurements& measured = *measurement;

    Update u;
    u.lost =
        slip_.observe(config_, predicted, measured, frame.centroids, Rz, noise_.scale(), health_.gavePoses(), chains_);

    const Corrections c = correct(glasses, measured);
    u.usedLeds = c.usedLeds;
    // Two LEDs in their gates keep the track alive, as a hand over the rest of
    // the wand leaves them, the IMU carrying what they do not show; its
    // innovations and its uncertainty lose it when that fails. One LED alone
    // in a gate widened by a coast may well be clutter: it corrects the track
    // but keeps it alive only where the track knew it to within the blob noise.
    u.keptAlive = c.usedLeds >= 2 || (c.usedLeds == 1 && c.tight);
    if (c.measured) {
        filterTime_ = frame.timeNs;
        // A track whose LEDs keep landing further off than its covariance
        // allows has diverged, or follows something else: it is lost.
        if (c.dof > 0 && health_.windowFails(c.nis, c.dof)) {
            const auto [sum, dofs] = health_.windowTotal();
            noise_.learnFromWindow(sum, dofs);
            if (!health_.retryTrial()) u.lost = true;
        }
    }
    filter_.endUpdate();
    if (!health_.trialPassed() && !health_.countTrialFrame(u.usedLeds)) {
        u.lost = true;
        noise_.forgetTrack();
    }
    return u;
}

WandTracker::Corrections WandTracker::correct(const GlassesPose& glasses, const LedMeasurements& measured) {
    const float sigma2 = config_.imageSigma * config_.imageSigma;
    Corrections c;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (!measured[i].valid) continue;
        c.measured = true;
        takenLeds_.push_back({measured[i].z.x(), measured[i].z.y(), 0.0f, config_.ledOffsets[i]});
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
            c.nis += std::min(d2, kOutlierGate);
            c.dof += 2;
            if (d2 > kOutlierGate) {
                takenLeds_.pop_back();
                continue;
            }
            ++c.usedLeds;
            c.tight = pred.covariance.trace() <= measured[i].covariance.trace();
            noise_.learnFromInnovation((y.squaredNorm() - pred.covariance.trace()) / (2.0f * sigma2),
                                       measured[i].covariance.trace() / S.trace());
        }
        filter_.updateWithLed(measured[i].z, pred, measured[i].covariance);
    }
    return c;
}

bool WandTracker::poseTrusted() const {
    // A disabled wand's placement is all the pose it has.
    return phase_ == TrackPhase::kPlaced || trustedTrack();
}

bool WandTracker::trustedTrack() const {
    return phase_ == TrackPhase::kEstablished && !slip_.slipping() && health_.trusted(filter_);
}

void WandTracker::beginTrack(std::int64_t timeNs, bool tiltKnown) {
    lastUpdateTime_ = timeNs;
    filterTime_ = timeNs;
    noise_.trackStarted();
    slip_.reset();
    carried_.trackStarted();
    health_.begin(tiltKnown);
    leanOdds_.clear();
    enter(TrackPhase::kOnTrial);
}

void WandTracker::seedTrackForTest(const TrackerState& state, std::int64_t timeNs) {
    filter_.setState(state, trackStartCovariance(config_));
    beginTrack(timeNs, false);
}

}  // namespace hmd::tracking
