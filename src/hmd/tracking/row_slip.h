#pragma once

#include <cstddef>
#include <span>

#include <Eigen/Core>

#include "hmd/tracking/led_chains.h"
#include "hmd/tracking/led_measurement.h"
#include "hmd/tracking/led_update.h"
#include "hmd/tracking/predicates.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/wand_layout.h"

namespace hmd::tracking {

// Whether a track has slipped along its row of LEDs by an LED's spacing. A
// slipped track explains the LEDs it lands on, consistently, a few
// centimetres off, while the wand's other LEDs lie on its line outside every
// gate: with them, the blobs it measured make the wand's chain, read one LED
// along. A hand over the wand leaves no blob there.
class RowSlipDetector {
public:
    // A track with blobs unexplained on its row this many frames running has slipped.
    static constexpr std::size_t kSlipFrames = 3;

    // One frame's update, with the LEDs it measured and whether the track has
    // given poses; true once the track has slipped for kSlipFrames frames
    // running.
    bool observe(const WandTrackerConfig& config, std::span<const LedPrediction, kWandLedCount> predicted,
                 const LedMeasurements& measured, std::span<const Point2> blobs, const Eigen::Matrix2f& Rz,
                 float noiseScale, bool gavePoses, LedChainFinder& chains);
    // Whether the last frame's blobs on the row looked like a slip.
    bool slipping() const { return frames_ > 0; }
    void reset() { frames_ = 0; }

private:
    // Whether the frame's blobs on the LED line the predictions draw, within a
    // slip of its ends and in no LED's gate, make with the blobs taken a chain
    // of this layout that reads one of those blobs as another LED.
    static bool slipped(const WandTrackerConfig& config, std::span<const LedPrediction, kWandLedCount> predicted,
                        std::span<const LedBlobPair> taken, std::span<const Point2> blobs,
                        const Eigen::Matrix2f& Rz, float noiseScale, bool gavePoses, LedChainFinder& chains);

    // Frames running whose blobs on the track's row its LEDs left unexplained.
    std::size_t frames_ = 0;
};

}  // namespace hmd::tracking
