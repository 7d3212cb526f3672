#pragma once

#include <array>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "hmd/tracking/led_chains.h"
#include "hmd/tracking/led_update.h"
#include "hmd/tracking/predicates.h"
#include "hmd/tracking/records.h"
#include "hmd/tracking/wand_layout.h"

namespace hmd::tracking {

// The blob that measures one of a track's LEDs in a frame, with its covariance.
struct LedMeasurement {
    Eigen::Vector2f z = Eigen::Vector2f::Zero();
    Eigen::Matrix2f covariance = Eigen::Matrix2f::Zero();
    bool valid = false;
};
using LedMeasurements = std::array<LedMeasurement, kWandLedCount>;

// Which of a frame's blobs measure a track's lit LEDs, from the LEDs'
// predictions: each LED alone in its gate, else the chain of the layout among
// the blobs in the gates, taken whole or not at all; never one blob for two
// LEDs. Rz is the blob noise learnt, noiseScale times the configured
// variance. Nothing when the chain search's triangulation failed (logged).
std::optional<LedMeasurements> measureLeds(const WandTrackerConfig& config,
                                           std::span<const LedPrediction, kWandLedCount> predicted,
                                           std::span<const Point2> blobs, const Eigen::Matrix2f& Rz, float noiseScale,
                                           LedChainFinder& chains);

}  // namespace hmd::tracking
