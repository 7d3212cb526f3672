#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "core/result.h"
#include "hmd/tracking/attitude_filter.h"
#include "hmd/tracking/blob_frame.h"
#include "hmd/tracking/blob_noise.h"
#include "hmd/tracking/bootstrap_velocity.h"
#include "hmd/tracking/carried_attitude.h"
#include "hmd/tracking/error_state_filter.h"
#include "hmd/tracking/led_chains.h"
#include "hmd/tracking/led_identification.h"
#include "hmd/tracking/led_measurement.h"
#include "hmd/tracking/predicates.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/row_slip.h"
#include "hmd/tracking/start_search.h"
#include "hmd/tracking/stillness_detector.h"
#include "hmd/tracking/track_health.h"
#include "hmd/tracking/wand_layout.h"
#include "utils/circular_queue.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

// The phases of a wand's track. A frame leaves the phase it found through
// WandTracker::enter only.
enum class TrackPhase : unsigned char {
    // No track: the IMU feeds the start-up fixes, and each frame searches for
    // a start.
    kLost,
    // A track that had passed its trial, lost for want of LEDs: the IMU
    // carries it, and the frames in which its prediction finds enough of its
    // LEDs take it up again. The start-up search goes on beside it.
    kCoasting,
    // A new track measuring its trial frames, or a track whose blobs another
    // wand's fresh track shares: it gives no pose.
    kOnTrial,
    // A track that has passed its trial: its poses are given while it knows
    // the wand well enough (poseTrusted).
    kEstablished,
    // A disabled wand placed at this frame from its LEDs alone: it is never
    // tracked, and is lost again at the next frame.
    kPlaced,
};

// One wand's pose and motion from its IMU samples and the glasses' blob frames.
// Large (the IMU ring, the filters, the LED matcher's tables): built in place by
// its owner and never copied.
class WandTracker {
public:
    static constexpr std::size_t kImuRingCapacity = 512;
    // A wand not updated by any LED for longer than this is lost.
    static constexpr std::uint64_t kMaxUpdateGapNs = 150'000'000;
    // A track whose position is known worse than this (variance, m²) is lost.
    static constexpr float kMaxPositionVariance = 4e-4f;  // (20 mm)²
    // A track lost for want of LEDs is carried on by the IMU for this long
    // and taken up again where its prediction finds the wand's LEDs: the
    // moments since it was known are too few to lose it, and a start from
    // nothing takes four fixes and the trial frames.
    static constexpr std::int64_t kMaxCoastNs = 400'000'000;
    // LEDs that take a coasting track up again: where the gates have widened
    // over the coast, two may be another wand's.
    static constexpr std::size_t kResumeLeds = 3;

    explicit WandTracker(const WandTrackerConfig& config);
    WandTracker(const WandTracker&) = delete;
    WandTracker& operator=(const WandTracker&) = delete;

    // A sample not after the newest buffered one empties the ring:
    // std::errc::invalid_argument.
    [[nodiscard]] core::Result<> addImuSample(const ImuSample& sample);
    // Never fails.
    [[nodiscard]] core::Result<> processFrame(const GlassesPose& glasses, const BlobFrameView& frame);

    struct StateAtTime {
        TrackerState state;
        std::int64_t timeNs = 0;
    };
    [[nodiscard]] core::Result<StateAtTime> getState() const;

    TrackPhase phase() const { return phase_; }
    // Whether the filter has no track the next frame can update: the wand is
    // lost, or coasting on its IMU.
    bool isLost() const { return phase_ == TrackPhase::kLost || phase_ == TrackPhase::kCoasting; }
    bool coasting() const { return phase_ == TrackPhase::kCoasting; }
    bool trialPassed() const { return phase_ == TrackPhase::kEstablished; }
    // Whether the track knows the wand's orientation well enough for its pose
    // to be given: a start while the wand moves trusts the attitude filter's
    // gravity less, and waits until the corrections have settled it.
    bool poseTrusted() const;

    // Another wand's fresh track took blobs that this one took in the frame
    // just processed: the track is on trial again until it has gone
    // uncontested for a few frames.
    void contest();
    // The track lost a contest for its blobs to another wand's fresh track:
    // it is lost, and its blobs are no longer its own.
    void loseContest() { enter(TrackPhase::kLost); }
    // The track's blobs are taken to be another wand's of its layout, which
    // its IMU does not move: they miss far more than that wand's track misses
    // its own, or fit that wand's lean far better than its own. It is lost,
    // and the wand starts elsewhere for a while.
    void loseAndStartElsewhere();

    // The blobs the last frame's update, or the start it gave, took as this
    // wand's LEDs, each with the LED it was taken for.
    std::span<const LedBlobPair> takenLeds() const { return {takenLeds_.data(), takenLeds_.size()}; }
    // The up direction in the LED model frame that the wand's IMU knows well
    // enough to start a track from: none while it knows too little of it.
    std::optional<Eigen::Vector3f> imuUpModel() const;
    // The log of the odds, over the track's frames so far, that its blobs are
    // the LEDs of the wand `other` tracks, from how much better they fit the
    // lean that wand's IMU knows than the lean this wand's knows; 0 before
    // any frame was weighed. The contest of leans adds each frame's share.
    float leanOdds(const WandTracker* other) const;
    void weighLean(const WandTracker* other, float logOdds);
    // The start-up fix the lost wand's search took in the frame just
    // processed, with the blobs it came from: none where it took none. Its
    // blobs are weighed against the other wands' leans as a track's are, and
    // the odds of the fixes that start a track are that track's first.
    struct SearchFix {
        WandPose pose;
        std::span<const LedBlobPair> pairs;
    };
    std::optional<SearchFix> searchFix() const;
    void weighSearchFixLean(const WandTracker* other, float logOdds);
    float noiseScale() const { return noise_.scale(); }
    // How far the LEDs' blobs have landed from the track's predictions over
    // the frames of its window so far: the normalised innovations squared per
    // degree of freedom, scaled by the learnt noise back to the configured
    // one, so that misses the track learnt to take for noise still show; 0
    // before any.
    float windowMisfit() const;
    std::size_t windowFrames() const { return health_.windowFrames(); }

    bool attitudeUninitialised() const { return attitudeUninitialised_; }
    std::int64_t lastUpdateTime() const { return lastUpdateTime_; }
    std::int64_t filterTime() const { return filterTime_; }
    const circular_queue<ImuSample, kImuRingCapacity>& imuSamples() const { return imuSamples_; }
    const LedBlobPairList& correspondences() const { return chains_.pairs(); }
    const ErrorStateFilter& filter() const { return filter_; }
    const AttitudeFilter& attitude() const { return attitude_; }
    const BootstrapMotionBuffer& bootstrap() const { return search_.bootstrap(); }
    const CarriedAttitude& carried() const { return carried_; }
    const WandTrackerConfig& config() const { return config_; }

    // Test access: seeds the error-state filter as a successful start-up at
    // timeNs would.
    void seedTrackForTest(const TrackerState& state, std::int64_t timeNs);

private:
    // What one frame's update did: the LEDs whose blobs corrected the track,
    // whether they keep it alive, and whether its innovations, a slip along
    // its row or its trial lost it.
    struct Update {
        std::size_t usedLeds = 0;
        bool keptAlive = false;
        bool lost = false;
    };

    // The one place the phase changes.
    void enter(TrackPhase next);
    bool tracking() const { return phase_ == TrackPhase::kOnTrial || phase_ == TrackPhase::kEstablished; }
    // The phase a track that goes on is in: on trial until its health says
    // it has passed.
    TrackPhase trackPhase() const { return health_.trialPassed() ? TrackPhase::kEstablished : TrackPhase::kOnTrial; }
    // Whether an established track's pose is trusted.
    bool trustedTrack() const;

    void propagateTo(std::int64_t t);
    void feedInterval(const ImuSample& s0, const ImuSample& s1);
    // The frame of a lost wand: a start, when the search finds one.
    void initialize(const GlassesPose& glasses, const BlobFrameView& frame);
    // A track starts at timeNs from the state the filter was given: its
    // counts, trial and learning begin anew. Whether the start knew its tilt
    // from a rest or an earlier track.
    void beginTrack(std::int64_t timeNs, bool tiltKnown);
    // The frame of a track on trial or established.
    void track(const GlassesPose& glasses, const BlobFrameView& frame);
    // The frame of a coasting track: takes the track up again when enough
    // LEDs fall where it predicts them, ends the coast where the update would
    // have lost a track, and otherwise coasts on.
    void resume(const GlassesPose& glasses, const BlobFrameView& frame);
    // Predicts the lit LEDs, measures them among the frame's blobs and
    // corrects the filter with each, learning the blob noise and testing the
    // track's health on the way.
    Update update(const GlassesPose& glasses, const BlobFrameView& frame);
    // What correcting the filter with each LED measured found: the
    // normalised innovations squared (each held to the outlier gate) with
    // their degrees of freedom, the LEDs whose blobs corrected the track,
    // whether any LED had a blob, and whether the last one used fell where the
    // track knew it to within the blob noise.
    struct Corrections {
        float nis = 0;
        std::size_t dof = 0;
        std::size_t usedLeds = 0;
        bool measured = false;
        bool tight = false;
    };
    // Each LED is linearised about the state the previous ones corrected:
    // with the pass's first prediction the later LEDs would apply stale
    // innovations along the directions still uncertain.
    Corrections correct(const GlassesPose& glasses, const LedMeasurements& measured);
    void clearFrameResults();

    WandTrackerConfig config_;
    LedChainFinder chains_;
    ErrorStateFilter filter_;
    StartSearch search_;
    AttitudeFilter attitude_;
    StillnessDetector stillness_;
    CarriedAttitude carried_;
    // What the trusted tracks have learnt of the IMU's mount, kept for the next.
    MountEstimate mount_ = nominalMount();
    bool attitudeUninitialised_ = true;
    TrackPhase phase_ = TrackPhase::kLost;
    std::int64_t coastFromNs_ = 0;
    circular_queue<ImuSample, kImuRingCapacity> imuSamples_;
    std::int64_t lastUpdateTime_ = 0;
    std::int64_t filterTime_ = 0;
    static_vector<LedBlobPair, kWandLedCount> takenLeds_;
    struct LeanOdds {
        const WandTracker* other;
        float logOdds;
    };
    // One a wand of its layout, at most (as many as the glasses describe).
    static constexpr std::size_t kMaxLeanOdds = 8;
    static_vector<LeanOdds, kMaxLeanOdds> leanOdds_;
    static void addLean(static_vector<LeanOdds, kMaxLeanOdds>& odds, const WandTracker* other, float logOdds);
    // The odds of each of the search's two buffers of start-up fixes; the
    // frame's fix (its blobs are the chains' pairs), the buffer it joined, and
    // whether it started the track.
    std::array<static_vector<LeanOdds, kMaxLeanOdds>, 2> searchOdds_;
    struct FrameFix {
        WandPose pose;
        std::size_t buffer = 0;
        bool started = false;
    };
    std::optional<FrameFix> frameFix_;
    LearntBlobNoise noise_;
    TrackHealth health_;
    RowSlipDetector slip_;
    // The last IMU sample that showed the wand moving; none yet, long ago.
    std::int64_t lastMovingNs_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace hmd::tracking
