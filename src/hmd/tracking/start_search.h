#pragma once

#include <cstdint>
#include <optional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/blob_frame.h"
#include "hmd/tracking/blob_noise.h"
#include "hmd/tracking/bootstrap_velocity.h"
#include "hmd/tracking/led_chains.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/start_fix.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

// The search of a lost wand's frames for its start. Each frame's chains of the
// wand's layout give start-up fixes; a fix that agrees with the gyro's turn
// since the last fix of one of two buffers joins that buffer, which gives the
// velocity once its fixes and the IMU between them agree. The second buffer
// gathers the fixes that disagree with the first, until one of the two gives
// a velocity: a fix of another wand of this layout, or of a misread chain,
// must not throw away the fixes that agree, nor a wrong first fix hold up
// the right ones.
class StartSearch {
public:
    // A fix the frame gave, the LED–blob pairs it came from, the fixes of its
    // buffer before it carried to the frame, and the velocity when they gave
    // one.
    struct Found {
        Fix fix;
        LedBlobPairList pairs;
        static_vector<Eigen::Quaternionf, BootstrapMotionBuffer::kRecords> earlier;
        std::optional<Eigen::Vector3f> velocity;
        // The buffer the fix joined, 0 the main one, and whether it began it.
        std::size_t buffer = 0;
        bool began = false;
    };

    // One IMU interval, its samples without the attitude filter's biases.
    void integrate(const ImuSample& s0, const ImuSample& s1);
    // Searches the frame's blobs for a fix of the wand whose up direction in
    // the LED model frame is upModel; one that moves trusts the elevation only
    // where the LEDs hardly show the lean. The first fix found teaches the
    // noise. The chain finder's pairs are those of the fix found.
    std::optional<Found> search(const WandTrackerConfig& config, const GlassesPose& glasses,
                                const BlobFrameView& frame, const Eigen::Vector3f& upModel, bool moving,
                                LearntBlobNoise& noise, LedChainFinder& chains);
    // Forgets every fix: a track started.
    void clear() {
        bootstrap_.clear();
        challenger_.clear();
    }
    const BootstrapMotionBuffer& bootstrap() const { return bootstrap_; }
    // A track of this wand, last at that IMU pose at timeNs, lost a contest
    // for blobs another wand's IMU moves: for a while the search takes no fix
    // near that pose. At rest beside this wand, the other wand's chain fits
    // its start as well as it did, while this wand's own chain may be held by
    // a track on the other wand's IMU until a contest drops that one too.
    void refuse(const Eigen::Vector3f& imuPosition, const Eigen::Quaternionf& imuOrientation, std::int64_t timeNs);

private:
    struct Refused {
        Eigen::Vector3f imuPosition;
        Eigen::Quaternionf imuOrientation;
        std::int64_t untilNs;
    };
    // Whether the fix's IMU pose lies near the refused one, while refused.
    bool refuses(const Fix& fix, std::int64_t timeNs) const;

    BootstrapMotionBuffer bootstrap_;
    BootstrapMotionBuffer challenger_;
    std::optional<Refused> refused_;
};

}  // namespace hmd::tracking
