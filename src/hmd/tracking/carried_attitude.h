#pragma once

#include <cstdint>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/error_state_filter.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/stillness_detector.h"

namespace hmd::tracking {

// The IMU's orientation carried by the gyro alone from the last moment it was
// known well: a rest quiet enough to read gravity from, or a trusted track.
// Through motion that drags the attitude filter's gravity it still tells a
// start the wand's tilt.
class CarriedAttitude {
public:
    // A carried attitude known this well (rad) starts a track as a rest does,
    // whether the wand moves or not.
    static constexpr float kMaxSigma = 0.0078125f;  // 0.45°

    // The rest that started the attitude filter at q0 (world → IMU), when it
    // was quiet enough to be a wand lying still, and nothing is carried yet.
    void fromRest(const Eigen::Quaternionf& q0, const StillnessDetector& rest, const WandTrackerConfig& config,
                  std::int64_t timeNs);
    // The trusted track's orientation at timeNs.
    void fromTrack(const ErrorStateFilter& filter, std::int64_t timeNs);
    // Carries the attitude over one IMU interval of dt seconds.
    void advance(const ImuSample& s0, const ImuSample& s1, float dt);

    // A new track began: the attitude carried is not yet its own.
    void trackStarted() { fromCurrentTrack_ = false; }
    // The track diverged: an attitude it gave may have come from its
    // divergence, one carried from a rest or an earlier track is as good as
    // before it began.
    void trackDiverged() {
        if (fromCurrentTrack_) valid_ = false;
    }

    bool valid() const { return valid_; }
    // Whether the attitude is known well enough to start a track from.
    bool usable() const { return valid_ && sigma() <= kMaxSigma; }
    const Eigen::Quaternionf& orientation() const { return orientation_; }  // world → IMU
    // Where it set out from.
    const Eigen::Quaternionf& origin() const { return origin_; }
    const Eigen::Vector3f& gyroBias() const { return gyroBias_; }
    // How far off its tilt may be, one standard deviation, rad: the origin's,
    // the bias's drift since, and the gyro's scale tolerance over the turn
    // since.
    float sigma() const;

private:
    void carryFrom(const Eigen::Quaternionf& orientation, const Eigen::Vector3f& gyroBias, float gyroBiasSigma,
                   float originSigma, std::int64_t timeNs);

    Eigen::Quaternionf orientation_ = Eigen::Quaternionf::Identity();
    Eigen::Quaternionf origin_ = Eigen::Quaternionf::Identity();
    Eigen::Vector3f gyroBias_ = Eigen::Vector3f::Zero();
    float gyroBiasSigma_ = 0;  // rad/s
    float originSigma_ = 0;    // rad
    std::int64_t originNs_ = 0;
    std::int64_t timeNs_ = 0;
    bool valid_ = false;
    // Whether the attitude was last taken from the current track.
    bool fromCurrentTrack_ = false;
};

}  // namespace hmd::tracking
