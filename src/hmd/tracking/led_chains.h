#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "hmd/tracking/delaunay.h"
#include "hmd/tracking/led_identification.h"
#include "hmd/tracking/records.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

// Finds a chain of the wand's layout among blobs: triangulates them and
// identifies the wand's LEDs by the cross-ratios of the edges between them.
// Its working lists are the tracker's fixed storage, reused at every search.
class LedChainFinder {
public:
    // The chains of a wand's layout tried in one frame before a search gives
    // up: enough for the wands of one layout crowding one place in the image,
    // and clutter.
    static constexpr std::size_t kMaxChainsPerFrame = 4;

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

// Drops from the blobs those that the pairs take.
void removeBlobsOf(std::span<const LedBlobPair> pairs, static_vector<Point2, kMaxCentroids>& blobs);

}  // namespace hmd::tracking
