#pragma once

#include <cstdint>

#include "core/result.h"
#include "hmd/tracking/records.h"
#include "utils/circular_queue.h"

namespace hmd::tracking {

// The wand's pose at IMU rate: the filter's last state carried forward over the
// samples that arrived since, restarted from every new filter state.
class RunAhead {
public:
    static constexpr std::size_t kCapacity = 128;

    // A sample older than the state is ignored. Equal time stamps fail (logged)
    // and the sample is not stored.
    [[nodiscard]] core::Result<> advance(const ImuSample& sample);
    // Starts from the filter's state at timeNs and replays the buffered samples
    // from that time on.
    [[nodiscard]] core::Result<> reset(const TrackerState& state, std::int64_t timeNs);
    // Forgets the state and the samples, as before the first reset: a lost
    // track gives no pose.
    void clear();

    const TrackerState& state() const { return state_; }
    // 0 until the first reset.
    std::int64_t stateTimeNs() const { return stateTimeNs_; }
    // stateTimeNs() when no sample is buffered.
    std::int64_t newestSampleTimeNs() const { return samples_.empty() ? stateTimeNs_ : samples_.back().timestampNs; }
    const circular_queue<ImuSample, kCapacity>& samples() const { return samples_; }

private:
    TrackerState state_;
    std::int64_t stateTimeNs_ = 0;
    circular_queue<ImuSample, kCapacity> samples_;
};

// The LED model frame's pose from a navigation state of the IMU.
WandPose poseFromState(const TrackerState& state);

}  // namespace hmd::tracking
