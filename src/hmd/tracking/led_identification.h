#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <Eigen/Core>

#include "hmd/tracking/blob_chains.h"
#include "hmd/tracking/delaunay.h"
#include "utils/static_vector.h"

// Identification of a wand's LEDs in a blob frame. The LEDs lie on one line, and
// the cross-ratio of four collinear points survives perspective projection: each
// chain of five collinear blobs is described by the pair of cross-ratios of its
// points and matched against the pairs of the wand's five-LED combinations.
namespace hmd::tracking {

// Five indices into the model points; blob i of a chain is assigned leds[i].
using LedCombination = std::array<std::uint8_t, 5>;

struct CrossRatioEntry {
    float cr1 = 0;
    float cr2 = 0;
    LedCombination leds{};
};

struct ChainMatch {
    BlobChain blobs{};
    LedCombination best{};
    LedCombination second{};
    float pBest = 0;
    float pSecond = 0;
    std::array<float, 2> bestFeature{};
    std::array<float, 2> secondFeature{};
};

struct LedHypothesis {
    BlobChain blobs{};
    LedCombination leds{};
    float score = 0;
};

struct AcceptedHypothesis {
    BlobChain blobs{};
    LedCombination leds{};
};

// One blob paired with one LED: model x is 0, model y the LED's offset along the
// wand in metres.
struct LedBlobPair {
    float imageX = 0;
    float imageY = 0;
    float modelX = 0;
    float modelY = 0;
};

constexpr std::size_t kMaxModelPoints = 48;
constexpr std::size_t kMaxCrossRatioEntries = 1344;
constexpr std::size_t kMaxHypotheses = 512;
constexpr std::size_t kMaxAcceptedHypotheses = 64;
using LedBlobPairList = static_vector<LedBlobPair, kMaxModelPoints>;
using AcceptedHypothesisList = static_vector<AcceptedHypothesis, kMaxAcceptedHypotheses>;

// The variance of one centroid coordinate in normalised image units.
constexpr float kCrossRatioImageVariance = 4e-6f;
constexpr float kChainAngleThreshold = 0.08726647f;  // 5 degrees

// CR(a, b, c, d) = |ac| |bd| / (|bc| |ad|).
float crossRatio(Point2 a, Point2 b, Point2 c, Point2 d) noexcept;
// (CR(p0, p1, p2, p3), CR(p1, p2, p3, p4)); reading the points backwards swaps
// the two values.
Eigen::Vector2f crossRatioPair(const std::array<Point2, 5>& p) noexcept;
// The inverse covariance of crossRatioPair under independent image noise of the
// given variance on every coordinate.
Eigen::Matrix2f crossRatioPairInformation(const std::array<Point2, 5>& p, float variance) noexcept;
float mahalanobis2(const Eigen::Vector2f& x, const Eigen::Matrix2f& m, const Eigen::Vector2f& y) noexcept;

// Whether two hypotheses can hold at once: no LED or blob assigned twice, both
// along one direction, and, when they cover disjoint parts of the wand, the
// joined line's cross-ratios agree with the model's.
bool hypothesesConsistent(const LedHypothesis& a, const LedHypothesis& b, std::span<const Point2> points,
                          std::span<const Point2> model);

// The largest pairwise consistent subset of the first 14 hypotheses (sorted by
// score, best first), then every later hypothesis consistent with all accepted.
template <typename Consistent>
void acceptConsistentHypotheses(std::span<const LedHypothesis> hypotheses, Consistent&& consistent,
                                AcceptedHypothesisList& accepted);

class WandLedMatcher {
public:
    // modelPoints: (0, offset) of each lit LED in LED order, bodyCount bodies of
    // ledsPerBody points each. Every five-LED combination of one body that leaves
    // out at most maxSkippedLeds LEDs between its first and last is indexed.
    WandLedMatcher(std::span<const Point2> modelPoints, std::size_t bodyCount, std::size_t ledsPerBody,
                   std::uint8_t maxSkippedLeds);

    // Appends to pairs one pair per identified LED, in the order of the accepted
    // hypotheses. points, triangles: the triangulation; blobCount: how many
    // leading points are blobs.
    void identifyWandLeds(std::span<const Point2> points, const TriangleList& triangles, std::size_t blobCount,
                          LedBlobPairList& pairs);

    // The chain search's angle threshold, radians: kChainAngleThreshold
    // unless set.
    void setAngleThreshold(float threshold) noexcept { angleThreshold_ = threshold; }

    // Empties the lists that hold one frame's chains and hypotheses.
    void clearFrameResults() noexcept;

    // No value when no entry gives a comparable distance (a singular covariance).
    std::optional<ChainMatch> matchChain(std::span<const Point2> points, const BlobChain& chain) const;
    // Fills the accepted hypotheses from the chains' best and second matches.
    void selectHypotheses(std::span<const Point2> points, std::span<const BlobChain> chains);

    std::span<const CrossRatioEntry> entries() const noexcept { return {entries_.data(), entries_.size()}; }
    std::span<const AcceptedHypothesis> accepted() const noexcept { return {accepted_.data(), accepted_.size()}; }

private:
    struct Nearest {
        const CrossRatioEntry* entry = nullptr;
        float distance;
    };
    void enumerateCombinations(std::size_t first, std::size_t n, std::size_t skipBudget);
    void buildTree(std::size_t begin, std::size_t end, int axis);
    void nearestTwo(std::size_t begin, std::size_t end, int axis, const Eigen::Vector2f& q, const Eigen::Matrix2f& m,
                    Nearest& best, Nearest& second) const;

    float angleThreshold_ = kChainAngleThreshold;
    BlobChainFinder chainFinder_;
    static_vector<Point2, kMaxModelPoints> model_;
    static_vector<CrossRatioEntry, kMaxCrossRatioEntries> entries_;
    BlobChainList chains_;
    static_vector<LedHypothesis, kMaxHypotheses> hypotheses_;
    AcceptedHypothesisList accepted_;
};

template <typename Consistent>
void acceptConsistentHypotheses(std::span<const LedHypothesis> hypotheses, Consistent&& consistent,
                                AcceptedHypothesisList& accepted) {
    constexpr std::size_t kSearched = 14;
    accepted.clear();
    if (hypotheses.empty()) return;
    auto accept = [&](const LedHypothesis& h) { accepted.push_back({h.blobs, h.leds}); };
    if (hypotheses.size() == 1) {
        accept(hypotheses[0]);
        return;
    }
    const std::size_t k = hypotheses.size() < kSearched ? hypotheses.size() : kSearched;
    // compatible[i] bit j: hypotheses i and j may hold together.
    std::array<std::uint32_t, kSearched> compatible{};
    for (std::size_t i = 0; i < k; ++i) {
        compatible[i] |= 1u << i;
        for (std::size_t j = 0; j < i; ++j) {
            if (consistent(hypotheses[i], hypotheses[j])) {
                compatible[i] |= 1u << j;
                compatible[j] |= 1u << i;
            }
        }
    }
    std::uint32_t bestMask = 0;
    int bestSize = 0;
    for (std::uint32_t mask = (1u << k) - 1; mask >= 1; --mask) {
        if (mask < (1u << bestSize) - 1) break;
        const int size = __builtin_popcount(mask);
        if (size < bestSize) continue;
        bool ok = true;
        for (std::size_t i = 0; i < k && ok; ++i) {
            if ((mask >> i & 1u) && (mask & ~compatible[i]) != 0) ok = false;
        }
        if (ok) {
            bestMask = mask;
            bestSize = size;
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        if (bestMask >> i & 1u) accept(hypotheses[i]);
    }
    for (std::size_t i = kSearched; i < hypotheses.size(); ++i) {
        bool ok = true;
        for (const AcceptedHypothesis& a : accepted) {
            if (!consistent(hypotheses[i], LedHypothesis{a.blobs, a.leds, 0})) {
                ok = false;
                break;
            }
        }
        if (ok) accept(hypotheses[i]);
    }
}

}  // namespace hmd::tracking
