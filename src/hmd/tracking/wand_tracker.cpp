#include "hmd/tracking/wand_tracker.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "hmd/tracking/imu_jacobians.h"
#include "hmd/tracking/imu_utils.h"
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

constexpr std::size_t kLedCount = 7;

bool ledLit(const WandTrackerConfig& c, std::size_t i) { return (c.ledMask >> i & 1u) != 0; }

static_vector<Point2, kMaxModelPoints> ledModelPoints(const WandTrackerConfig& c) {
    static_vector<Point2, kMaxModelPoints> model;
    for (std::size_t i = 0; i < kLedCount; ++i) {
        if (ledLit(c, i)) model.push_back({0.0f, c.ledOffsets[i]});
    }
    return model;
}

WandLedMatcher makeMatcher(const WandTrackerConfig& c) {
    const auto model = ledModelPoints(c);
    return WandLedMatcher({model.data(), model.size()}, 1, model.size(), c.maxSkippedLeds);
}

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

WandTracker::WandTracker(const WandTrackerConfig& config) : config_(config), matcher_(makeMatcher(config)) {
    filter_.setProcessNoise(processNoiseFromConfig(config_));
}

std::size_t WandTracker::litLedCount() const {
    return static_cast<std::size_t>(std::popcount(config_.ledMask & ((1u << kLedCount) - 1)));
}

void WandTracker::clearFrameResults() {
    correspondences_.clear();
    matcher_.clearFrameResults();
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
    // Unsigned, so that a frame older than the last update counts as a gap too.
    if (static_cast<std::uint64_t>(t - lastUpdateTime_) > kMaxUpdateGapNs) lost_ = true;
    if (config_.enabled == 0) lost_ = true;
    propagateTo(t);
    const auto samplesReachFrame = [&] { return !imuSamples_.empty() && imuSamples_.front().timestampNs == t; };
    if (!samplesReachFrame()) lost_ = true;

    if (lost_) {
        initialize(glasses, frame);
    } else {
        update(glasses, frame);
    }

    // A wand far from the glasses, or inside the wearer's head, is a diverged filter.
    const Vector3f& p = filter_.state().position;
    if (p.squaredNorm() > 2.0f) lost_ = true;
    if (std::abs(p.x()) < 0.4f && std::abs(p.y()) < 0.4f && p.z() < -0.03f) lost_ = true;
    if (!samplesReachFrame()) lost_ = true;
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
    if (lost_) {
        bootstrap_.integrateBootstrapImu(withoutBiases(s0, attitude_.gyroBias(), attitude_.accelBias()),
                                         withoutBiases(s1, attitude_.gyroBias(), attitude_.accelBias()));
    } else {
        const TrackerState& x = filter_.state();
        const ImuSample c0 = withoutBiases(s0, x.gyroBias, x.accelBias);
        const ImuSample c1 = withoutBiases(s1, x.gyroBias, x.accelBias);
        const ImuIncrementWithJacobians inc = preintegrateImuWithJacobians(c0.gyro, c1.gyro, c0.accel, c1.accel, dt);
        filter_.propagateCovariance(inc.increment, inc.jacobians);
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
    }
}

bool WandTracker::identify(const BlobFrameView& frame) {
    if (auto r = triangulateBlobs(frame.centroids, triangulationPoints_, triangles_, config_.frameHalfExtent); !r) {
        logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "failed to triangulate blob centroids");
        return false;
    }
    matcher_.identifyWandLeds({triangulationPoints_.data(), triangulationPoints_.size()}, triangles_,
                              frame.centroids.size(), correspondences_);
    return true;
}

void WandTracker::initialize(const GlassesPose& glasses, const BlobFrameView& frame) {
    if (attitudeUninitialised_) return;
    if (!identify(frame)) return;
    if (correspondences_.size() < litLedCount()) {
        correspondences_.clear();
        return;
    }
    const auto& Patt = attitude_.covariance();
    if (std::max(Patt(0, 0), Patt(1, 1)) > kMaxTiltVariance) {
        correspondences_.clear();
        return;
    }
    const Vector3f up = attitude_.orientation() * Vector3f::UnitZ();
    const Vector3f upModel = kWandImuRotation * up;
    const auto pose = estimateWandPose(glasses.orientation, glasses.position, upModel,
                                       {correspondences_.data(), correspondences_.size()});
    if (!pose) {
        logg::logAndReturnErrorFmt(LOGG_HERE, pose.error(), "error computing initial wand pose estimate");
        return;
    }
    const Quaternionf qImu = kWandImuRotation.conjugate() * pose->orientation;
    const Vector3f pImu = pose->position + pose->orientation.conjugate() * kWandImuOffset;

    TrackerState seed;
    seed.orientation = qImu;
    seed.position = pImu;
    seed.extrinsicRotation = kWandImuRotation;
    seed.extrinsicOffset = kWandImuOffset;
    if (const auto v = bootstrap_.pushBootstrapFix(qImu, pImu)) {
        seed.velocity = *v;
        seed.gyroBias = attitude_.gyroBias();
        seed.accelBias = attitude_.accelBias();
        filter_.setState(seed, trackStartCovariance(config_));
        lastUpdateTime_ = frame.timeNs;
        filterTime_ = frame.timeNs;
        lost_ = false;
        return;
    }
    if (config_.enabled != 0) return;
    // A disabled wand is only placed, never tracked: it shows where its LEDs are.
    filter_.setState(seed, ErrorCovariance::Zero());
    lost_ = false;
}

void WandTracker::update(const GlassesPose& glasses, const BlobFrameView& frame) {
    const Matrix2f Rz = config_.imageSigma * config_.imageSigma * Matrix2f::Identity();
    struct Measurement {
        Vector2f z = Vector2f::Zero();
        Matrix2f covariance = Matrix2f::Zero();
        bool valid = false;
    };
    std::array<Measurement, kLedCount> measured{};
    std::array<LedPrediction, kLedCount> predicted{};
    std::size_t associated = 0;

    filter_.beginUpdate();
    if (config_.associateByPrediction != 0) {
        static_vector<Vector2f, kMaxTriangulationPoints> centroids;
        for (const Point2& c : frame.centroids) centroids.push_back(Vector2f(c.x, c.y));
        for (std::size_t i = 0; i < kLedCount; ++i) {
            if (!ledLit(config_, i)) continue;
            const LedPrediction& pred = predicted[i] = filter_.predictLedObservation(
                Vector3f(0.0f, 0.0f, config_.ledOffsets[i]), glasses.orientation, glasses.position);
            const LedAssociation a =
                associateLedBlobs(pred.point, pred.covariance, {centroids.data(), centroids.size()}, Rz);
            if (!a.valid) continue;
            measured[i] = {a.measurement, a.covariance, true};
            ++associated;
        }
    }
    if (associated < litLedCount()) {
        if (!identify(frame)) {
            filter_.endUpdate();
            return;
        }
        if (correspondences_.size() < litLedCount()) correspondences_.clear();
        // Every wand's LEDs are in the frame: a chain that puts an LED this
        // wand has just associated somewhere else is another wand's, and its
        // blobs would drag this one's track onto it.
        const auto elsewhere = [&](const LedBlobPair& pair) {
            for (std::size_t i = 0; i < kLedCount; ++i) {
                if (!measured[i].valid || config_.ledOffsets[i] != pair.modelY) continue;
                if (!insideAssociationGate(Vector2f(pair.imageX, pair.imageY), predicted[i].point,
                                           predicted[i].covariance, Rz))
                    return true;
            }
            return false;
        };
        const bool otherWand = std::any_of(correspondences_.begin(), correspondences_.end(), elsewhere);
        if (otherWand) correspondences_.clear();
        for (const LedBlobPair& pair : correspondences_) {
            for (std::size_t i = 0; i < kLedCount; ++i) {
                if (!ledLit(config_, i) || measured[i].valid || config_.ledOffsets[i] != pair.modelY) continue;
                measured[i] = {Vector2f(pair.imageX, pair.imageY), Rz, true};
            }
        }
    }

    bool any = false;
    for (std::size_t i = 0; i < kLedCount; ++i) {
        if (!measured[i].valid) continue;
        // Each LED is linearised about the state the previous ones corrected:
        // with the pass's first prediction the later LEDs would apply stale
        // innovations along the directions still uncertain.
        filter_.beginUpdate();
        const LedPrediction pred = filter_.predictLedObservation(Vector3f(0.0f, 0.0f, config_.ledOffsets[i]),
                                                                 glasses.orientation, glasses.position);
        filter_.updateWithLed(measured[i].z, pred, measured[i].covariance);
        any = true;
    }
    if (any) {
        lastUpdateTime_ = frame.timeNs;
        filterTime_ = frame.timeNs;
    }
    filter_.endUpdate();
}

void WandTracker::seedTrackForTest(const TrackerState& state, std::int64_t timeNs) {
    filter_.setState(state, trackStartCovariance(config_));
    lastUpdateTime_ = timeNs;
    filterTime_ = timeNs;
    lost_ = false;
}

}  // namespace hmd::tracking
