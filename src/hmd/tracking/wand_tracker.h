#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/result.h"
#include "hmd/tracking/attitude_filter.h"
#include "hmd/tracking/blob_frame.h"
#include "hmd/tracking/blob_noise.h"
#include "hmd/tracking/bootstrap_velocity.h"
#include "hmd/tracking/carried_attitude.h"
#include "hmd/tracking/delaunay.h"
#include "hmd/tracking/error_state_filter.h"
#include "hmd/tracking/led_chains.h"
#include "hmd/tracking/led_identification.h"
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

    bool isLost() const { return lost_; }
    // Whether the track knows the wand's orientation well enough for its pose
    // to be given: a start while the wand moves trusts the attitude filter's
    // gravity less, and waits until the corrections have settled it.
    bool poseTrusted() const;
    // Whether the track has passed its trial (TrackHealth).
    bool trialPassed() const { return !lost_ && health_.trialPassed(); }
    // Another wand's fresh track took blobs that this one took in the frame
    // just processed: at rest, or moving alike, two wands of one layout fit
    // one chain equally well, and the track is not trusted until the other
    // has lost its way.
    void contest() { health_.contest(); }
    // The track lost a contest for its blobs to another wand's fresh track,
    // which fits them better: it is lost, and its blobs are no longer its own.
    void loseContest() {
        lost_ = true;
        coasting_ = false;
        takenBlobs_.clear();
    }
    // A track lost for want of LEDs is carried on by the IMU for this long
    // and taken up again where its prediction finds the wand's LEDs: the
    // moments since it was known are too few to lose it, and a start from
    // nothing takes four fixes and the trial frames.
    static constexpr std::int64_t kMaxCoastNs = 400'000'000;
    // LEDs that take a coasting track up again: where the gates have widened
    // over the coast, two may be another wand's.
    static constexpr std::size_t kResumeLeds = 3;
    // Whether a lost track is still carried by the IMU, to be taken up again.
    bool coasting() const { return coasting_; }
    // The blobs the last frame's update, or the start it gave, took as this
    // wand's LEDs.
    std::span<const Point2> takenBlobs() const { return {takenBlobs_.data(), takenBlobs_.size()}; }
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
    float noiseScale() const { return noise_.scale(); }
    // How far the LEDs' blobs have landed from the track's predictions over
    // the frames of its window so far: the normalised innovations squared per
    // degree of freedom, scaled by the learnt noise back to the configured
    // one, so that misses the track learnt to take for noise still show; 0
    // before any.
    float windowMisfit() const;
    std::size_t windowFrames() const { return health_.windowFrames(); }

    // Test access: seeds the error-state filter as a successful start-up at
    // timeNs would.
    void seedTrackForTest(const TrackerState& state, std::int64_t timeNs);

private:
    void propagateTo(std::int64_t t);
    void feedInterval(const ImuSample& s0, const ImuSample& s1);
    void initialize(const GlassesPose& glasses, const BlobFrameView& frame);
    // A track starts at timeNs from the state the filter was given: its
    // counts, trial and learning begin anew.
    void beginTrack(std::int64_t timeNs);
    // Returns the LEDs whose blobs corrected the track.
    std::size_t update(const GlassesPose& glasses, const BlobFrameView& frame);
    // A coasting track's update: takes the track up again when enough LEDs
    // fall where it predicts them, else leaves it lost (and ends the coast
    // when the update itself would have lost the track).
    void resume(const GlassesPose& glasses, const BlobFrameView& frame);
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
    bool lost_ = true;
    bool coasting_ = false;
    std::int64_t coastFromNs_ = 0;
    circular_queue<ImuSample, kImuRingCapacity> imuSamples_;
    std::int64_t lastUpdateTime_ = 0;
    std::int64_t filterTime_ = 0;
    static_vector<Point2, kWandLedCount> takenBlobs_;
    LearntBlobNoise noise_;
    TrackHealth health_;
    // The last IMU sample that showed the wand moving; none yet, long ago.
    std::int64_t lastMovingNs_ = std::numeric_limits<std::int64_t>::min();
    RowSlipDetector slip_;
};

}  // namespace hmd::tracking
