#pragma once

#include <cstdint>
#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/result.h"
#include "hmd/tracking/attitude_filter.h"
#include "hmd/tracking/bootstrap_velocity.h"
#include "hmd/tracking/delaunay.h"
#include "hmd/tracking/error_state_filter.h"
#include "hmd/tracking/led_identification.h"
#include "hmd/tracking/predicates.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/stillness_detector.h"
#include "hmd/tracking/wand_layout.h"
#include "utils/circular_queue.h"

namespace hmd::tracking {

// The glasses' camera at a frame's time: R(orientation) turns world vectors into
// the camera frame, position is the camera's world position.
struct GlassesPose {
    Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
};

// One exposure's blob centroids in normalised image coordinates, already
// checked, sorted and deduplicated by the caller; shared by every wand.
struct BlobFrameView {
    std::int64_t timeNs = 0;
    std::span<const Point2> centroids;
};

// One wand's pose and motion from its IMU samples and the glasses' blob frames.
// Large (the IMU ring, the filters, the LED matcher's tables): built in place by
// its owner and never copied.
class WandTracker {
public:
    static constexpr std::size_t kImuRingCapacity = 512;
    // A wand not updated by any LED for longer than this is lost.
    static constexpr std::uint64_t kMaxUpdateGapNs = 150'000'000;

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
    bool attitudeUninitialised() const { return attitudeUninitialised_; }
    std::int64_t lastUpdateTime() const { return lastUpdateTime_; }
    std::int64_t filterTime() const { return filterTime_; }
    const circular_queue<ImuSample, kImuRingCapacity>& imuSamples() const { return imuSamples_; }
    const LedBlobPairList& correspondences() const { return correspondences_; }
    const ErrorStateFilter& filter() const { return filter_; }
    const AttitudeFilter& attitude() const { return attitude_; }
    const BootstrapMotionBuffer& bootstrap() const { return bootstrap_; }
    const WandTrackerConfig& config() const { return config_; }

    // Test access: seeds the error-state filter as a successful start-up at
    // timeNs would.
    void seedTrackForTest(const TrackerState& state, std::int64_t timeNs);

private:
    void propagateTo(std::int64_t t);
    void feedInterval(const ImuSample& s0, const ImuSample& s1);
    void initialize(const GlassesPose& glasses, const BlobFrameView& frame);
    void update(const GlassesPose& glasses, const BlobFrameView& frame);
    // Triangulates the frame and identifies the LEDs into correspondences_;
    // false when the triangulation failed (logged).
    bool identify(const BlobFrameView& frame);
    void clearFrameResults();
    std::size_t litLedCount() const;

    WandTrackerConfig config_;
    WandLedMatcher matcher_;
    ErrorStateFilter filter_;
    BootstrapMotionBuffer bootstrap_;
    AttitudeFilter attitude_;
    StillnessDetector stillness_;
    bool attitudeUninitialised_ = true;
    bool lost_ = true;
    circular_queue<ImuSample, kImuRingCapacity> imuSamples_;
    std::int64_t lastUpdateTime_ = 0;
    std::int64_t filterTime_ = 0;
    LedBlobPairList correspondences_;
    PointList triangulationPoints_;
    TriangleList triangles_;
};

}  // namespace hmd::tracking
