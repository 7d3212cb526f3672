#include "hmd/tracking/led_measurement.h"

#include <algorithm>
#include <limits>

#include "hmd/tracking/delaunay.h"
#include "utils/static_vector.h"

namespace hmd::tracking {

using Eigen::Matrix2f;
using Eigen::Vector2f;

namespace {

// The blobs a track's chain search sets aside, one at a time, when it finds
// no chain among those in its gates.
constexpr std::size_t kMaxDroppedBlobs = 4;

}  // namespace

std::optional<LedMeasurements> measureLeds(const WandTrackerConfig& config,
                                           std::span<const LedPrediction, kWandLedCount> predicted,
                                           std::span<const Point2> blobs, const Matrix2f& Rz, float noiseScale,
                                           LedChainFinder& chains) {
    const float sigma2 = config.imageSigma * config.imageSigma;
    LedMeasurements measured{};
    std::size_t associated = 0;
    // A fresh track's gates are wide enough to hold the LEDs beside each:
    // where an LED's own blob is missing, or a chain is read one LED along,
    // a blob lies in the gate of an LED beside its own, nearer that LED's
    // prediction than its own, and taken it would drag the track along its
    // row by an LED's spacing.
    const auto distance2 = [&](const Vector2f& z, std::size_t i) {
        return associationDistance2(z, predicted[i].point, predicted[i].covariance, Rz);
    };
    const auto nearerAnother = [&](const Vector2f& z, std::size_t i) {
        const float own = distance2(z, i);
        for (std::size_t j = 0; j < kWandLedCount; ++j) {
            if (j != i && ledLit(config, j) && distance2(z, j) < own) return true;
        }
        return false;
    };
    if (config.associateByPrediction != 0) {
        static_vector<Vector2f, kMaxTriangulationPoints> centroids;
        for (const Point2& c : blobs) centroids.push_back(Vector2f(c.x, c.y));
        for (std::size_t i = 0; i < kWandLedCount; ++i) {
            if (!ledLit(config, i)) continue;
            const LedAssociation a = associateLedBlobs(predicted[i].point, predicted[i].covariance,
                                                       {centroids.data(), centroids.size()}, Rz);
            if (!a.valid) continue;
            // Several blobs in one gate: a neighbouring LED in a fresh
            // track's wide gate, clutter, or another wand's LED; their mean is
            // none of them, and the nearest may be a neighbour's, slipping the
            // whole row of LEDs by one.
            if (a.blobs > 1 || nearerAnother(a.measurement, i)) continue;
            measured[i] = {a.measurement, a.covariance, true};
            ++associated;
        }
    }
    if (associated < litLedCount(config)) {
        const auto inGate = [&](const Vector2f& z, std::size_t i) {
            return insideAssociationGate(z, predicted[i].point, predicted[i].covariance, Rz);
        };
        // Only blobs inside some LED's gate can be taken; the others (another
        // wand of this layout, clutter) would only lead the search to their
        // own chains.
        static_vector<Point2, kMaxCentroids> gated;
        for (const Point2& c : blobs) {
            for (std::size_t i = 0; i < kWandLedCount; ++i) {
                if (!ledLit(config, i) || !inGate(Vector2f(c.x, c.y), i)) continue;
                if (!gated.full()) gated.push_back(c);
                break;
            }
        }
        // A chain is taken whole or not at all. One that puts an LED outside
        // that LED's gate disagrees with the track: another wand's, clutter,
        // or a misread row. Its few LEDs that still land in their gates would
        // drag a fresh track, whose depth so few hardly fix, by centimetres.
        const auto offTrack = [&](const LedBlobPair& pair) {
            const Vector2f z(pair.imageX, pair.imageY);
            for (std::size_t i = 0; i < kWandLedCount; ++i) {
                if (!ledLit(config, i) || config.ledOffsets[i] != pair.modelY) continue;
                if (!inGate(z, i) || nearerAnother(z, i)) return true;
            }
            return false;
        };
        const auto nearestPrediction = [&](const Point2& c) {
            float nearest = std::numeric_limits<float>::infinity();
            for (std::size_t i = 0; i < kWandLedCount; ++i) {
                if (ledLit(config, i)) nearest = std::min(nearest, distance2(Vector2f(c.x, c.y), i));
            }
            return nearest;
        };
        // A fresh track's wide gates may hold another wand of its layout
        // whole: its chain is set aside and the search runs again without it.
        std::size_t tried = 0, drops = 0;
        while (tried < LedChainFinder::kMaxChainsPerFrame) {
            if (!chains.find({gated.data(), gated.size()}, noiseScale)) return std::nullopt;
            if (chains.pairs().size() < litLedCount(config)) {
                chains.pairs().clear();
                // Another wand's blobs among this one's break up the edges
                // its chain follows: the blob that lies furthest from every
                // prediction is the likeliest not to be this wand's. Setting
                // it aside tries no chain.
                if (gated.size() <= litLedCount(config) || drops >= kMaxDroppedBlobs) break;
                ++drops;
                const auto furthest =
                    std::max_element(gated.begin(), gated.end(), [&](const Point2& a, const Point2& b) {
                        return nearestPrediction(a) < nearestPrediction(b);
                    });
                gated.erase(furthest);
                chains.clear();
                continue;
            }
            if (std::none_of(chains.pairs().begin(), chains.pairs().end(), offTrack)) break;
            removeBlobsOf(chains.pairs(), gated);
            chains.clear();
            ++tried;
        }
        if (std::any_of(chains.pairs().begin(), chains.pairs().end(), offTrack)) chains.pairs().clear();
        for (const LedBlobPair& pair : chains.pairs()) {
            for (std::size_t i = 0; i < kWandLedCount; ++i) {
                if (!ledLit(config, i) || measured[i].valid || config.ledOffsets[i] != pair.modelY) continue;
                measured[i] = {Vector2f(pair.imageX, pair.imageY), Rz, true};
            }
        }
    }
    // Two LEDs measured at one place are one blob of both, merged where they
    // project close: it lies between them and measures neither.
    const float apart2 = 9.0f * noiseScale * sigma2;
    for (std::size_t i = 0; i < kWandLedCount; ++i) {
        for (std::size_t j = i + 1; j < kWandLedCount; ++j) {
            if (!measured[i].valid || !measured[j].valid) continue;
            if ((measured[i].z - measured[j].z).squaredNorm() >= apart2) continue;
            measured[i].valid = measured[j].valid = false;
        }
    }

    return measured;
}

}  // namespace hmd::tracking
