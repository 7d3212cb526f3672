#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "hmd/tracking/delaunay.h"
#include "hmd/tracking/led_identification.h"
#include "hmd/tracking/records.h"

namespace hmd::tracking {

// Finds a chain of the wand's layout among blobs: triangulates them and
// identifies the wand's LEDs by the cross-ratios of the edges between them.
// Its working lists are the tracker's fixed storage, reused at every search.
class LedChainFinder {
public:
    explicit LedChainFinder(const WandTrackerConfig& config);

    // Identifies the LEDs among the blobs into pairs(), allowing blobs
    // noiseScale times as noisy as configured; false when the triangulation
    // failed (logged).
    bool find(std::span<const Point2> blobs, float noiseScale);
    // The last search's LED–blob pairs.
    LedBlobPairList& pairs() { return pairs_; }
    const LedBlobPairList& pairs() const { return pairs_; }
    // Forgets the last search's results.
    void clear();

private:
    WandLedMatcher matcher_;
    std::array<float, 2> frameHalfExtent_;
    PointList points_;
    TriangleList triangles_;
    LedBlobPairList pairs_;
};

}  // namespace hmd::tracking
