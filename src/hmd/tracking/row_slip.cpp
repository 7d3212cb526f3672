#include "hmd/tracking/row_slip.h"

#include <algorithm>

#include "hmd/tracking/delaunay.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

using Eigen::Matrix2f;
using Eigen::Vector2f;

namespace {

// How far beyond its ends, as a share of its length in the image, the LED row
// of a track slipped by one LED reaches: the widest gap between lit LEDs is a
// third of the row.
constexpr float kSlipShare = 0.4f;

}  // namespace

bool RowSlipDetector::observe(const WandTrackerConfig& config, std::span<const LedPrediction, kWandLedCount> predicted,
                              const LedMeasurements& measured, std::span<const Point2> blobs, const Matrix2f& Rz,
                              float noiseScale, bool gavePoses, LedChainFinder& chains) {
    LedBlobPairList taken;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (measured[i].valid) taken.push_back({measured[i].z.x(), measured[i].z.y(), 0.0f, config.ledOffsets[i]});
    }
    if (!slipped(config, predicted, taken, blobs, Rz, noiseScale, gavePoses, chains)) {
        frames_ = 0;
        return false;
    }
    return ++frames_ >= kSlipFrames;
}

bool RowSlipDetector::slipped(const WandTrackerConfig& config, std::span<const LedPrediction, kWandLedCount> predicted,
                              std::span<const LedBlobPair> taken, std::span<const Point2> blobs, const Matrix2f& Rz,
                              float noiseScale, bool gavePoses, LedChainFinder& chains) {
    std::size_t first = kWandLedCount, last = 0;
    float spread = 0;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        if (!ledLit(config, i)) continue;
        first = std::min(first, i);
        last = i;
        spread = std::max(spread, predicted[i].covariance.trace());
    }
    if (first >= last || taken.empty()) return false;
    const Vector2f a = predicted[first].point;
    const Vector2f d = predicted[last].point - a;
    const float length2 = d.squaredNorm();
    if (!(length2 > 0.0f)) return false;
    const float width2 = kAssociationGateSquared * (Rz.trace() + spread);
    static_vector<Point2, kMaxCentroids> row;
    for (const Point2& c : blobs) {
        const Vector2f z(c.x, c.y);
        const float along = (z - a).dot(d) / length2;
        if (along < -kSlipShare || along > 1.0f + kSlipShare) continue;
        if ((z - a - along * d).squaredNorm() > width2) continue;
        bool gated = false;
        for (std::size_t i = 0; i < kWandLedCount && !gated; ++i) {
            gated = ledLit(config, i) && insideAssociationGate(z, predicted[i].point, predicted[i].covariance, Rz);
        }
        if (!gated && !row.full()) row.push_back(c);
    }
    if (row.empty() || row.size() + taken.size() < litLedCount(config)) return false;
    for (const LedBlobPair& p : taken) {
        if (!row.full()) row.push_back({p.imageX, p.imageY});
    }
    std::sort(row.begin(), row.end(), lessXY);
    if (!chains.find({row.data(), row.size()}, noiseScale)) return false;
    if (chains.pairs().size() < litLedCount(config)) return false;
    // A slip reads the blobs the track measured further along, all the same
    // way. A chain that reads some up the row and some down (the row reversed
    // through another wand's blob on its line) only found the track's blobs
    // among others, whether or not the track has given poses: on a noisy
    // camera such chains drop a fresh track on its own blobs, and its wand
    // waits for a start again. A chain that keeps more of them where the
    // track has them likewise, for a track that has given poses. One that has
    // not may have started on another wand's blobs, and a chain that reads
    // any of them one way further along drops it.
    std::size_t kept = 0, up = 0, down = 0;
    for (const LedBlobPair& chain : chains.pairs()) {
        for (const LedBlobPair& mine : taken) {
            if (mine.imageX != chain.imageX || mine.imageY != chain.imageY) continue;
            if (chain.modelY == mine.modelY) {
                ++kept;
            } else {
                ++(chain.modelY > mine.modelY ? up : down);
            }
        }
    }
    if (up > 0 && down > 0) return false;
    const std::size_t moved = up + down;
    return gavePoses ? moved > kept : moved > 0;
}

}  // namespace hmd::tracking
