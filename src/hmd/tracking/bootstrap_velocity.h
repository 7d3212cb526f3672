#pragma once

#include <cstdint>
#include <optional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/records.h"
#include "utils/circular_queue.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

// The motion between one pose fix and the next: the fixes' IMU positions and
// the IMU integrated from the first as if it had started at rest.
struct BootstrapRecord {
    Eigen::Vector3f fixPosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f nextFixPosition = Eigen::Vector3f::Zero();  // zero until that fix arrives
    Eigen::Quaternionf fixOrientation = Eigen::Quaternionf::Identity();
    Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();  // carried forward by the integration
    Eigen::Vector3f integratedPosition = Eigen::Vector3f::Zero();
    Eigen::Vector3f integratedVelocity = Eigen::Vector3f::Zero();
    std::int64_t startTime = 0;  // earlier sample of the first interval integrated
    std::int64_t endTime = 0;    // later sample of the last interval integrated
};

// Collects the pose fixes of successive start-up frames of a lost wand and the
// IMU between them, and finds the velocity that makes the two agree: the pose
// solver gives orientation and position only, the filter needs velocity too.
class BootstrapMotionBuffer {
public:
    static constexpr std::size_t kRecords = 3;
    static constexpr std::int64_t kMaxSpanNs = 1'000'000'000;

    // One interval into the newest record; samples already bias-corrected.
    void integrateBootstrapImu(const ImuSample& s0, const ImuSample& s1);

    // Closes the newest record with this fix and opens the next. Once three
    // records within one second are closed, returns the world velocity at the
    // end of the newest and empties the buffer; a failed estimate drops the
    // oldest record. noiseScale: how many times the configured blob variance
    // the fixes' blobs scatter by.
    std::optional<Eigen::Vector3f> pushBootstrapFix(const Eigen::Quaternionf& orientation,
                                                    const Eigen::Vector3f& position, float noiseScale = 1.0f);

    // Least squares over the records' equations and those of their whole span;
    // nothing when they disagree by more than 4e-4 m² times noiseScale: fixes
    // from noisier blobs scatter in position by as much more.
    std::optional<Eigen::Vector3f> estimateBootstrapVelocity(float noiseScale = 1.0f) const;

    // The fixes' orientations, oldest first, each carried by the integration
    // to the end of the newest record.
    static_vector<Eigen::Quaternionf, kRecords> carriedFixOrientations() const;

    // Forgets every fix.
    void clear() { records_.clear(); }

    const circular_queue<BootstrapRecord, kRecords>& records() const { return records_; }

private:
    circular_queue<BootstrapRecord, kRecords> records_;
};

}  // namespace hmd::tracking
