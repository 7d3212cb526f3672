#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include <Eigen/Core>

#include "core/result.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/run_ahead.h"
#include "hmd/tracking/wand_tracker.h"
#include "hmd/usb/proto/ctl/proto.h"

namespace hmd::client {

// Tells one wand which LED pattern to show: (wand handle, LED mode).
using LedPatternSetter = std::function<core::Result<>(std::uint8_t, std::uint8_t)>;

// One described wand: its sensor scales and its filter and run-ahead. Holds
// the whole filter, so it is created in place and never moved.
struct PerWandTracker {
    PerWandTracker(std::uint8_t handle, float gyroScale, float accelScale, const tracking::WandTrackerConfig& config);
    PerWandTracker(const PerWandTracker&) = delete;
    PerWandTracker& operator=(const PerWandTracker&) = delete;

    std::uint8_t wandHandle;
    Eigen::Matrix3f gyroAlignment = Eigen::Matrix3f::Identity();
    Eigen::Matrix3f accelAlignment = Eigen::Matrix3f::Identity();
    float gyroScale;
    float accelScale;
    tracking::WandTracker tracker;
    tracking::RunAhead runAhead;
};

// Every wand of one pair of glasses: routes their IMU reports and the shared
// blob frames to each wand's tracker and gives each wand's low-latency pose.
class MultiWandTracker {
public:
    // The newest sample may lead the last filter state by less than this for a
    // pose to be given.
    static constexpr std::int64_t kMaxRunAheadNs = 200'000'000;

    // Creates a record for every new handle (and tells the wand its LED
    // pattern), removes those no longer described, leaves the others alone.
    void updateWands(std::span<const usb::proto::ctl::WandDescription> descriptions, const LedPatternSetter& setLedPattern);
    // The wand's pose at its newest sample, when its track is recent enough.
    [[nodiscard]] core::Result<std::optional<tracking::WandPose>> processWandReport(
        const usb::proto::ctl::WandReport0Packet& report);
    [[nodiscard]] core::Result<> processBlobFrame(const usb::proto::ctl::WandBlobs0Packet& frame);

    // Read access for tests and diagnostics; take no lock, so only while no
    // other thread calls in.
    const PerWandTracker* find(std::uint8_t handle) const;
    std::size_t size() const { return wands_.size(); }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint8_t, PerWandTracker> wands_;
};

// A frame's centroids as every wand receives them: non-finite ones dropped,
// sorted by x then y, near-duplicates (squared distance below 1e-6) merged into
// the first.
using PreparedCentroids = static_vector<tracking::Point2, usb::proto::ctl::kMaxBlobs>;
void prepareCentroids(std::span<const usb::proto::ctl::BlobCentroid> centroids, PreparedCentroids& points);

}  // namespace hmd::client
