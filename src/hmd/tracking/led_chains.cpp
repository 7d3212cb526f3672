#include "hmd/tracking/led_chains.h"

#include <algorithm>
#include <cmath>

#include "hmd/tracking/wand_layout.h"
#include "logg/log.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

namespace {

// The widest the chain search's angle grows with the learnt blob noise.
constexpr float kMaxChainAngleThreshold = 0.2617994f;  // 15°

WandLedMatcher makeMatcher(const WandTrackerConfig& c) {
    static_vector<Point2, kMaxModelPoints> model;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (ledLit(c, i)) model.push_back({0.0f, c.ledOffsets[i]});
    }
    return WandLedMatcher({model.data(), model.size()}, 1, model.size(), c.maxSkippedLeds);
}

}  // namespace

LedChainFinder::LedChainFinder(const WandTrackerConfig& config)
    : matcher_(makeMatcher(config)), frameHalfExtent_(config.frameHalfExtent) {}

bool LedChainFinder::find(std::span<const Point2> blobs, float noiseScale) {
    if (auto r = triangulateBlobs(blobs, points_, triangles_, frameHalfExtent_); !r) {
        logg::logAndReturnErrorFmt(LOGG_HERE, r.error(), "failed to triangulate blob centroids");
        return false;
    }
    // The edges between neighbouring LEDs, two or three centimetres apart,
    // scatter in direction with the blob noise: twice the noise scatters them
    // past the five degrees a clean image allows.
    matcher_.setAngleThreshold(std::min(kChainAngleThreshold * std::sqrt(noiseScale), kMaxChainAngleThreshold));
    matcher_.identifyWandLeds({points_.data(), points_.size()}, triangles_, blobs.size(), pairs_);
    return true;
}

void LedChainFinder::clear() {
    pairs_.clear();
    matcher_.clearFrameResults();
}

void removeBlobsOf(std::span<const LedBlobPair> pairs, static_vector<Point2, kMaxCentroids>& blobs) {
    const auto kept = std::remove_if(blobs.begin(), blobs.end(), [&](const Point2& c) {
        return std::any_of(pairs.begin(), pairs.end(),
                           [&](const LedBlobPair& p) { return p.imageX == c.x && p.imageY == c.y; });
    });
    blobs.resize(static_cast<std::size_t>(kept - blobs.begin()));
}

}  // namespace hmd::tracking
