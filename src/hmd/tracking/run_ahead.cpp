/*
 * Carries the latest filter state forward over IMU samples, one interval between neighbouring
 * samples at a time. advance() integrates from the newest buffered sample to the new one, while
 * reset() takes a newer state and integrates the buffer again from that state's time. Both work on
 * the same queue and state.
 */
#include "hmd/tracking/run_ahead.h"

#include "hmd/tracking/imu_utils.h"
#include "logg/log.h"

namespace hmd::tracking {

core::Result<> RunAhead::advance(const ImuSample& s) {
    if (s.timestampNs < stateTimeNs_) return {};
    if (samples_.full()) samples_.pop_front();
    // With nothing buffered there is no interval yet: the sample only opens one, and the state
    // stays as it is.
    if (!samples_.empty()) {
        if (auto r = integrateImu(samples_.back(), s, state_); !r) {
            return logg::logAndReturnError(LOGG_HERE, r.error(), "failed to advance the state");
        }
    }
    samples_.push_back(s);
    return {};
}

core::Result<> RunAhead::reset(const TrackerState& state, std::int64_t t) {
    state_ = state;
    stateTimeNs_ = t;
    while (!samples_.empty()) {
        ImuSample& h = samples_.front();
        if (h.timestampNs >= t) break;
        // The state's time falls between two samples, so the older is moved onto it, with a as its
        // own weight: samples 1 ms either side of t give a = b = 0.5.
        if (samples_.size() > 1 && t < samples_[1].timestampNs) {
            const ImuSample& n = samples_[1];
            const float a = static_cast<float>(n.timestampNs - t) / static_cast<float>(n.timestampNs - h.timestampNs);
            const float b = static_cast<float>(1.0 - static_cast<double>(a));
            h.gyro = b * n.gyro + a * h.gyro;
            h.accel = b * n.accel + a * h.accel;
            h.timestampNs = t;
            break;
        }
        samples_.pop_front();
    }
    for (std::size_t i = 1; i < samples_.size(); ++i) {
        if (auto r = integrateImu(samples_[i - 1], samples_[i], state_); !r) {
            return logg::logAndReturnError(LOGG_HERE, r.error(), "failed to advance the state");
        }
    }
    return {};
}

WandPose poseFromState(const TrackerState& x) {
    WandPose pose;
    pose.orientation = x.extrinsicRotation * x.orientation;
    // The conjugate turns the offset from the model frame into the world.
    pose.position = x.position - (pose.orientation.conjugate() * x.extrinsicOffset);
    return pose;
}

void RunAhead::clear() {
    state_ = TrackerState{};
    stateTimeNs_ = 0;
    samples_.clear();
}

}  // namespace hmd::tracking
