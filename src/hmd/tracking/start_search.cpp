#include "hmd/tracking/start_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "hmd/tracking/wand_bootstrap.h"
#include "hmd/tracking/wand_layout.h"
#include "logg/log.h"

namespace hmd::tracking {

using Eigen::Quaternionf;
using Eigen::Vector3f;

namespace {

// A start-up fix of the right wand fails the residual test one time in a
// thousand.
constexpr float kFixResidualZ = 3.09f;
// Noisier blobs lean the solver's line further off: a fix that agrees with
// the last one may turn by 10° times the blob noise learnt, one standard
// deviation in multiples of the configured one, but by no more than this
// (20°), or a lost wand takes another wand of its layout, leaning
// differently, for itself.
constexpr float kMaxAgreeingTurn = 0.34906585f;
// Two start-up fixes whose orientations differ by more than this (10°) from
// the turn the gyro measured between them are not both of this wand's pose.
constexpr float kMaxFixDisagreement = 0.17453292f;
// A start-up fix allows blobs three times as noisy as configured before the
// tracker has learnt their noise: another wand's LEDs still miss by far more.
constexpr float kStartNoiseScale = 9.0f;
// A fix whose LED line the elevation turns further than kMaxElevationCorrection
// must fit its blobs within the noise learnt, or within twice the configured
// noise while less has been learnt: the learnt noise lags a noisy camera's.
constexpr float kLeanNoiseScale = 4.0f;
// A wand whose track missed its blobs far more than another of its layout
// takes no start-up fix within 5 cm and 15° of that track's last pose for
// 0.4 s. Over 200 tuning seeds of three rev-3 wands beside a rev-2 one (8,000
// runs of a wand), with every other track weighed against, it brought the
// first poses more than a second after the rest from 160 to 88; refusing for
// a second, 97.
constexpr std::int64_t kRefusedNs = 400'000'000;
constexpr float kRefusedDistance = 0.05f;
constexpr float kRefusedTurn = 0.26179939f;

// The IMU's orientation and position a fix of the LED model gives.
Quaternionf imuOrientation(const Fix& fix) { return kWandImuRotation.conjugate() * fix.pose.orientation; }
Vector3f imuPosition(const Fix& fix) { return fix.pose.position + fix.pose.orientation.conjugate() * kWandImuOffset; }

}  // namespace

void StartSearch::refuse(const Vector3f& imuPosition, const Quaternionf& imuOrientation, std::int64_t timeNs) {
    refused_ = Refused{imuPosition, imuOrientation, timeNs + kRefusedNs};
}

bool StartSearch::refuses(const Fix& fix, std::int64_t timeNs) const {
    return refused_ && timeNs < refused_->untilNs &&
           (imuPosition(fix) - refused_->imuPosition).norm() < kRefusedDistance &&
           imuOrientation(fix).angularDistance(refused_->imuOrientation) < kRefusedTurn;
}

void StartSearch::integrate(const ImuSample& s0, const ImuSample& s1) {
    bootstrap_.integrateBootstrapImu(s0, s1);
    challenger_.integrateBootstrapImu(s0, s1);
}

std::optional<StartSearch::Found> StartSearch::search(const WandTrackerConfig& config, const GlassesPose& glasses,
                                                      const BlobFrameView& frame, const Vector3f& upModel,
                                                      bool moving, LearntBlobNoise& noise, LedChainFinder& chains) {
    const float variance = std::max(noise.scale(), kStartNoiseScale) * config.imageSigma * config.imageSigma;
    // Another wand of this layout, still lost too, shows the same chain: the
    // search finds one chain at a time, so each that fits no pose of this
    // wand is set aside and the search runs again without it.
    static_vector<Point2, kMaxCentroids> left;
    for (const Point2& c : frame.centroids) {
        if (!left.full()) left.push_back(c);
    }
    // A fix with the pairs it came from.
    struct Candidate {
        Fix fix;
        LedBlobPairList pairs;
        float dof = 1;
    };
    // The buffers' fixes carried by the gyro to this frame: a fix of this
    // wand has turned from its buffer's last one as the gyro did since.
    BootstrapMotionBuffer* const buffers[] = {&bootstrap_, &challenger_};
    std::array<std::optional<Quaternionf>, 2> expected;
    for (std::size_t k = 0; k < 2; ++k) {
        if (buffers[k]->records().empty()) continue;
        const BootstrapRecord& r = buffers[k]->records().back();
        if (r.endTime == r.startTime || frame.timeNs - r.startTime < BootstrapMotionBuffer::kMaxSpanNs)
            expected[k] = r.orientation;
    }
    std::array<std::optional<Candidate>, 2> agreeing;
    const float agreeingTurn = std::min(kMaxElevationCorrection * std::sqrt(noise.scale()), kMaxAgreeingTurn);
    // The fix nearest the solver's own lean, which agrees with neither buffer.
    std::optional<Candidate> fresh;
    for (std::size_t chain = 0; chain < LedChainFinder::kMaxChainsPerFrame && !agreeing[0]; ++chain) {
        // The chain search allows the blob noise the fix's test allows: held to
        // a clean image's window until a fix had shown the noise, it would find
        // no chain of a noisy camera's blobs to give that fix.
        if (!chains.find({left.data(), left.size()}, std::max(noise.scale(), kStartNoiseScale))) return std::nullopt;
        if (chains.pairs().size() < litLedCount(config)) break;
        const std::span<const LedBlobPair> pairs{chains.pairs().data(), chains.pairs().size()};
        const auto pose = estimateWandPose(glasses.orientation, glasses.position, upModel, pairs);
        if (!pose) {
            // A line of LEDs too near the vertical gives no roll to start from: the
            // next frame is tried, and a wand held so would fill the log.
            if (pose.error() != std::errc::invalid_argument)
                logg::logAndReturnErrorFmt(LOGG_HERE, pose.error(), "error computing initial wand pose estimate");
            break;
        }
        // Another wand's LEDs, or clutter that happens to match the cross-ratios,
        // fit no pose of this wand.
        const float dof = std::max(1.0f, 2.0f * static_cast<float>(pairs.size()) - 5.0f);
        const float limit = variance * chiSquareQuantile(dof, kFixResidualZ);
        // The LEDs may hardly show the line's lean: an elevation they explain
        // about as well as the solver's own line agrees with them, however far
        // it turns that line, as long as they fit it as closely as the noise
        // allows: another wand's LEDs, read as this layout's, show no lean
        // either, and fit worse.
        const float learnt = noise.scale() * config.imageSigma * config.imageSigma;
        const float elevationLimit = learnt * chiSquareQuantile(1.0f, kFixResidualZ);
        const float learntLimit = std::max(noise.scale(), kLeanNoiseScale) * config.imageSigma * config.imageSigma *
                                  chiSquareQuantile(dof, kFixResidualZ);
        const auto agrees = [&](const Fix& f, float turn) {
            return f.turn <= turn || (f.elevationCost <= elevationLimit && f.residualSquares <= learntLimit);
        };
        const auto fixes =
            refineFix(glasses, *pose, upModel, pairs, !moving, lineDirectionSigma(pairs, learnt), elevationLimit);
        const auto candidate = [&](const Fix& f) { return Candidate{f, chains.pairs(), dof}; };
        for (std::size_t k = 0; k < 2; ++k) {
            if (!expected[k] || agreeing[k]) continue;
            float nearest = kMaxFixDisagreement;
            for (const Fix& f : fixes) {
                const float d = imuOrientation(f).angularDistance(*expected[k]);
                if (f.residualSquares > limit || !agrees(f, agreeingTurn) || d > nearest || refuses(f, frame.timeNs))
                    continue;
                nearest = d;
                agreeing[k] = candidate(f);
            }
        }
        for (const Fix& f : fixes) {
            if (fresh || f.residualSquares > limit || !agrees(f, kMaxElevationCorrection) || refuses(f, frame.timeNs))
                continue;
            fresh = candidate(f);
        }
        removeBlobsOf(pairs, left);
        chains.clear();
    }
    chains.pairs().clear();
    // A fix that agrees with neither buffer starts the main one when it is
    // empty, else the challenger afresh: a fix of another wand of this layout,
    // or of a misread chain, must not throw away the fixes that agree, nor a
    // wrong first fix hold up the right ones.
    std::optional<std::size_t> began;
    if (!agreeing[0] && !agreeing[1] && fresh) {
        const std::size_t k = bootstrap_.records().empty() ? 0 : 1;
        buffers[k]->clear();
        agreeing[k] = std::move(fresh);
        began = k;
    }
    const Candidate* started = nullptr;
    // The orientations of the fixes before the one that started, carried to this frame.
    static_vector<Quaternionf, BootstrapMotionBuffer::kRecords> earlier;
    std::optional<Vector3f> v;
    std::size_t joined = 0;
    for (std::size_t k = 0; k < 2 && !v; ++k) {
        if (!agreeing[k]) continue;
        const Fix& fix = agreeing[k]->fix;
        const Quaternionf qImu = imuOrientation(fix);
        const Vector3f pImu = imuPosition(fix);
        // The fix's residual is the first measure of the blob noise. What the
        // turn to the elevation adds to it is no noise of the blobs.
        if (!started) {
            noise.learnFromFix((fix.residualSquares - fix.elevationCost) /
                               (agreeing[k]->dof * config.imageSigma * config.imageSigma));
        }
        started = &*agreeing[k];
        joined = k;
        earlier = buffers[k]->carriedFixOrientations();
        v = buffers[k]->pushBootstrapFix(qImu, pImu, noise.scale());
    }
    if (!started) return std::nullopt;
    chains.pairs() = started->pairs;
    return Found{started->fix, started->pairs, earlier, v, joined, began == joined};
}

}  // namespace hmd::tracking
