/*
 * Matches chains of five blobs on a line to five-LED combinations of the wand and turns the
 * matches that agree with each other into LED–blob pairs. Construction computes the two
 * cross-ratios of each combination, smaller first, and arranges the entries in place as a k-d
 * tree. For each frame, identifyWandLeds gets the chains from the triangulation, matchChain looks
 * up the two nearest entries of each under a distance weighted by image noise, and
 * selectHypotheses ranks, trims and filters them into the accepted list. The search must halve the
 * ranges and alternate the axes just as the build did, since the tree's shape is stored nowhere.
 */
#include "hmd/tracking/led_identification.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "hmd/tracking/normalise.h"

namespace hmd::tracking {
namespace {

// -2 ln(1 - 0.3): a consistency check passes with probability 0.3 or more.
const float kConsistencyGate = static_cast<float>(-2.0 * std::log(1.0 - 0.3));
// cos 5° is about 0.9962: two unit directions whose dot product is below this are more than five
// degrees apart.
const float kCosThreshold = std::cos(0.08726647f);

float length(Point2 a, Point2 b) noexcept { return std::hypot(b.x - a.x, b.y - a.y); }

Eigen::Vector2f vec(Point2 a, Point2 b) noexcept { return {b.x - a.x, b.y - a.y}; }

// d CR / d(a, b, c, d) as eight values: ln CR is a sum of logarithms of lengths,
// and d ln|pq| / dp = (p - q) / |pq|^2.
std::array<float, 8> crossRatioGradient(Point2 a, Point2 b, Point2 c, Point2 d) noexcept {
    const float cr = crossRatio(a, b, c, d);
    const Eigen::Vector2f ac = vec(a, c), bd = vec(b, d), bc = vec(b, c), ad = vec(a, d);
    // Each g is the derivative of ln|pq| at its second point q; at p it is the same vector
    // negated. That gives the signs below, where lengths of the denominator enter negated and the
    // factor cr turns the derivative of ln CR into that of CR. The four results sum to zero, as
    // shifting all points together leaves CR unchanged.
    const Eigen::Vector2f gac = ac / ac.squaredNorm(), gbd = bd / bd.squaredNorm();
    const Eigen::Vector2f gbc = bc / bc.squaredNorm(), gad = ad / ad.squaredNorm();
    const Eigen::Vector2f ga = cr * (gad - gac);
    const Eigen::Vector2f gb = cr * (gbc - gbd);
    const Eigen::Vector2f gc = cr * (gac - gbc);
    const Eigen::Vector2f gd = cr * (gbd - gad);
    return {ga.x(), ga.y(), gb.x(), gb.y(), gc.x(), gc.y(), gd.x(), gd.y()};
}

// Orders by the axis value and breaks ties by the other value, which must stay the ordering that
// buildTree sorts by; otherwise the search would descend into the wrong half on equal keys.
bool greaterInOrder(const CrossRatioEntry& e, const Eigen::Vector2f& q, int axis) noexcept {
    const float ea = axis == 0 ? e.cr1 : e.cr2, eo = axis == 0 ? e.cr2 : e.cr1;
    const float qa = q[axis], qo = q[1 - axis];
    return ea > qa || (ea == qa && eo > qo);
}

Eigen::Vector2f key(const CrossRatioEntry& e) noexcept { return {e.cr1, e.cr2}; }

std::array<Point2, 5> pointsOf(std::span<const Point2> points, const BlobChain& blobs) noexcept {
    return {points[blobs[0]], points[blobs[1]], points[blobs[2]], points[blobs[3]], points[blobs[4]]};
}

// The chi-squared distribution function for two degrees of freedom, so smaller means a better
// match: distance 0 gives 0, distance 2 gives about 0.632.
float probability(float distance) noexcept {
    return static_cast<float>(1.0 - std::exp(-0.5 * static_cast<double>(distance)));
}

}  // namespace

// Four equally spaced points at 0, 1, 2, 3 give 2 * 2 / (1 * 3) = 1.333. Distinct points in order
// along a line give a value above 1. Where b meets c, or a meets d, the division is by zero and
// the result is not finite.
float crossRatio(Point2 a, Point2 b, Point2 c, Point2 d) noexcept {
    return length(a, c) * length(b, d) / (length(b, c) * length(a, d));
}

Eigen::Vector2f crossRatioPair(const std::array<Point2, 5>& p) noexcept {
    return {crossRatio(p[0], p[1], p[2], p[3]), crossRatio(p[1], p[2], p[3], p[4])};
}

// Propagates the coordinate noise to first order, cov = variance * J Jᵀ, and inverts the 2x2
// result through its adjugate. A zero determinant is not caught here: it yields non-finite
// elements, which matchChain turns into no match.
Eigen::Matrix2f crossRatioPairInformation(const std::array<Point2, 5>& p, float variance) noexcept {
    Eigen::Matrix<float, 2, 10> j = Eigen::Matrix<float, 2, 10>::Zero();
    const auto g0 = crossRatioGradient(p[0], p[1], p[2], p[3]);
    const auto g1 = crossRatioGradient(p[1], p[2], p[3], p[4]);
    for (int i = 0; i < 8; ++i) {
        j(0, i) = g0[static_cast<std::size_t>(i)];
        // The second cross-ratio starts at p[1], so its derivatives sit two columns further on.
        // The points p[1] to p[3] fill columns in both rows, which is what correlates the two
        // values.
        j(1, i + 2) = g1[static_cast<std::size_t>(i)];
    }
    const Eigen::Matrix2f cov = variance * (j * j.transpose());
    const float det = cov(0, 0) * cov(1, 1) - cov(0, 1) * cov(1, 0);
    Eigen::Matrix2f adjugate;
    adjugate << cov(1, 1), -cov(0, 1), -cov(1, 0), cov(0, 0);
    return adjugate / det;
}

float mahalanobis2(const Eigen::Vector2f& x, const Eigen::Matrix2f& m, const Eigen::Vector2f& y) noexcept {
    const Eigen::Vector2f d = y - x;
    return d.dot(m * d);
}

bool hypothesesConsistent(const LedHypothesis& first, const LedHypothesis& second, std::span<const Point2> points,
                          std::span<const Point2> model) {
    // From here on a is the hypothesis that starts at the lower LED, so the result does not depend
    // on the order of the arguments and the checks along the wand need one direction.
    const bool swap = second.leds[0] < first.leds[0];
    const LedHypothesis& a = swap ? second : first;
    const LedHypothesis& b = swap ? first : second;
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::size_t k = 0; k < 5; ++k) {
            // A shared LED must sit on a shared blob, and the other way round. LED 4 on blob 4 in
            // a but on blob 5 in b makes sameLed true and sameBlob false, and the two clash.
            const bool sameLed = a.leds[i] == b.leds[k];
            const bool sameBlob = a.blobs[i] == b.blobs[k];
            if (sameLed != sameBlob) return false;
        }
    }
    const auto pa = pointsOf(points, a.blobs);
    const auto pb = pointsOf(points, b.blobs);
    const Eigen::Vector2f da = normalisedIfNonZero(vec(pa[0], pa[4]));
    // Comparing directions relies on both hypotheses listing their LEDs in ascending order, as
    // selectHypotheses arranges; a descending one would point the opposite way and fail.
    if (da.dot(normalisedIfNonZero(vec(pb[0], pb[4]))) < kCosThreshold) return false;
    // Parallel chains can still lie side by side or in the wrong order, so the line from a's first
    // blob to b's last must run the same way too.
    if (da.dot(normalisedIfNonZero(vec(pa[0], pb[4]))) < kCosThreshold) return false;
    if (a.leds[4] > b.leds[0]) return true;
    // b comes later on the wand, so its first blob must lie farther from a's first blob than a's
    // own last blob does.
    if (vec(pa[0], pa[4]).squaredNorm() >= vec(pa[0], pb[0]).squaredNorm()) return false;

    // The two hypotheses cover disjoint stretches of one line: every other point
    // of the joined ten must show the model's cross-ratios.
    auto joinedAgrees = [&](std::array<std::size_t, 5> fromA, std::size_t countA) {
        std::array<Point2, 5> image, modelPoints;
        for (std::size_t i = 0; i < 5; ++i) {
            const bool inA = i < countA;
            const LedHypothesis& h = inA ? a : b;
            image[i] = points[h.blobs[fromA[i]]];
            modelPoints[i] = model[h.leds[fromA[i]]];
        }
        const Eigen::Vector2f imagePair = crossRatioPair(image);
        if (!std::isfinite(imagePair.x()) || !std::isfinite(imagePair.y())) return false;
        const Eigen::Vector2f modelPair = crossRatioPair(modelPoints);
        return !(mahalanobis2(imagePair, crossRatioPairInformation(image, kCrossRatioImageVariance), modelPair) >
                 kConsistencyGate);
    };
    // The first set takes three points of a and two of b, the second the remaining two of a and
    // three of b, so all ten are tested and each set spans the gap between the hypotheses.
    return joinedAgrees({0, 2, 4, 1, 3}, 3) && joinedAgrees({1, 3, 0, 2, 4}, 2);
}

WandLedMatcher::WandLedMatcher(std::span<const Point2> modelPoints, std::size_t bodyCount, std::size_t ledsPerBody,
                               std::uint8_t maxSkippedLeds) {
    for (const Point2& p : modelPoints) model_.push_back(p);
    for (std::size_t body = 0; body < bodyCount; ++body) {
        const std::size_t first = body * ledsPerBody;
        if (first + ledsPerBody > model_.size()) break;
        enumerateCombinations(first, ledsPerBody, maxSkippedLeds);
    }
    for (CrossRatioEntry& e : entries_) {
        const std::array<Point2, 5> p{model_[e.leds[0]], model_[e.leds[1]], model_[e.leds[2]], model_[e.leds[3]],
                                      model_[e.leds[4]]};
        const Eigen::Vector2f pair = crossRatioPair(p);
        e.cr1 = pair.x();
        e.cr2 = pair.y();
        // Reading a chain from its other end swaps its two cross-ratios, so storing the smaller
        // first gives both readings one key. The LEDs are reversed along with the values: 0, 1, 2,
        // 4, 5 with (1.3871, 1.1466) is stored as 5, 4, 2, 1, 0 with (1.1466, 1.3871).
        if (e.cr1 > e.cr2) {
            std::swap(e.cr1, e.cr2);
            std::reverse(e.leds.begin(), e.leds.end());
        }
    }
    buildTree(0, entries_.size(), 0);
}

// Fixes the lowest LED s and picks the other four above it, so no combination appears twice. With
// n = 6 and a budget of 1, s = 0 may reach index 5 and gives five choices, s = 1 gives one: six
// entries in all.
void WandLedMatcher::enumerateCombinations(std::size_t first, std::size_t n, std::size_t skipBudget) {
    if (n < 5) return;
    for (std::size_t s = 0; s + 5 <= n; ++s) {
        const std::size_t last = s + 4 + std::min(n - s - 5, skipBudget);
        // Every increasing choice of four more indices from (s, last].
        LedCombination c{static_cast<std::uint8_t>(first + s), 0, 0, 0, 0};
        for (std::size_t i1 = s + 1; i1 <= last; ++i1) {
            for (std::size_t i2 = i1 + 1; i2 <= last; ++i2) {
                for (std::size_t i3 = i2 + 1; i3 <= last; ++i3) {
                    for (std::size_t i4 = i3 + 1; i4 <= last; ++i4) {
                        c[1] = static_cast<std::uint8_t>(first + i1);
                        c[2] = static_cast<std::uint8_t>(first + i2);
                        c[3] = static_cast<std::uint8_t>(first + i3);
                        c[4] = static_cast<std::uint8_t>(first + i4);
                        entries_.push_back({0, 0, c});
                    }
                }
            }
        }
    }
}

// Puts the median of the range at begin + n / 2, with entries that do not sort after it on the
// left and those that do not sort before it on the right, then splits both halves on the other
// axis.
void WandLedMatcher::buildTree(std::size_t begin, std::size_t end, int axis) {
    const std::size_t n = end - begin;
    if (n < 2) return;
    const std::size_t m = begin + n / 2;
    std::nth_element(entries_.begin() + begin, entries_.begin() + m, entries_.begin() + end,
                     [axis](const CrossRatioEntry& l, const CrossRatioEntry& r) {
                         const float la = axis == 0 ? l.cr1 : l.cr2, lo = axis == 0 ? l.cr2 : l.cr1;
                         const float ra = axis == 0 ? r.cr1 : r.cr2, ro = axis == 0 ? r.cr2 : r.cr1;
                         return la < ra || (la == ra && lo < ro);
                     });
    buildTree(begin, m, 1 - axis);
    buildTree(m + 1, end, 1 - axis);
}

void WandLedMatcher::nearestTwo(std::size_t begin, std::size_t end, int axis, const Eigen::Vector2f& q,
                                const Eigen::Matrix2f& m, Nearest& best, Nearest& second) const {
    auto test = [&](const CrossRatioEntry& e) {
        const float d = mahalanobis2(q, m, key(e));
        if (d < best.distance) {
            second = best;
            best = {&e, d};
        } else if (d < second.distance) {
            second = {&e, d};
        }
    };
    const std::size_t n = end - begin;
    if (n == 0) return;
    if (n == 1) {
        test(entries_[begin]);
        return;
    }
    const std::size_t mid = begin + n / 2;
    const CrossRatioEntry& e = entries_[mid];
    const bool nearIsBefore = greaterInOrder(e, q, axis);
    const int other = 1 - axis;
    if (nearIsBefore) {
        nearestTwo(begin, mid, other, q, m, best, second);
    } else {
        nearestTwo(mid + 1, end, other, q, m, best, second);
    }
    // The smallest metric distance from q to the splitting line.
    const float delta = key(e)[axis] - q[axis];
    // With the axis component fixed at delta, the other component is chosen to minimise the
    // quadratic form. For m = [2 1; 1 1] and delta = 1 it is -1 and the bound is 1, whereas
    // leaving it at 0 would give 2 and could prune a nearer entry.
    Eigen::Vector2f w;
    w[axis] = delta;
    w[other] = -m(other, axis) * delta / m(other, other);
    const float bound = w.dot(m * w);
    // second starts at infinity, so with a finite bound nothing is pruned until two entries are
    // held.
    if (!(second.distance > bound)) return;
    test(e);
    if (nearIsBefore) {
        nearestTwo(mid + 1, end, other, q, m, best, second);
    } else {
        nearestTwo(begin, mid, other, q, m, best, second);
    }
}

std::optional<ChainMatch> WandLedMatcher::matchChain(std::span<const Point2> points, const BlobChain& chain) const {
    ChainMatch match;
    match.blobs = chain;
    Eigen::Vector2f q = crossRatioPair(pointsOf(points, chain));
    if (q.x() > q.y()) {
        std::swap(q.x(), q.y());
        std::reverse(match.blobs.begin(), match.blobs.end());
    }
    // Computed after the reversal, so that its rows and columns follow the same order as q and the
    // stored keys.
    const Eigen::Matrix2f m = crossRatioPairInformation(pointsOf(points, match.blobs), kCrossRatioImageVariance);
    constexpr float kInf = std::numeric_limits<float>::infinity();
    Nearest best{nullptr, kInf}, second{nullptr, kInf};
    nearestTwo(0, entries_.size(), 0, q, m, best, second);
    // Comparisons with NaN are false, so a degenerate chain leaves best unset, as does an empty
    // table.
    if (!best.entry) return std::nullopt;
    match.best = best.entry->leds;
    match.pBest = probability(best.distance);
    match.bestFeature = {best.entry->cr1, best.entry->cr2};
    if (second.entry) {
        match.second = second.entry->leds;
        match.pSecond = probability(second.distance);
        match.secondFeature = {second.entry->cr1, second.entry->cr2};
    }
    return match;
}

void WandLedMatcher::selectHypotheses(std::span<const Point2> points, std::span<const BlobChain> chains) {
    hypotheses_.clear();
    accepted_.clear();
    // Turns the LEDs to ascending order, which hypothesesConsistent relies on, and reverses the
    // blobs with them to keep each blob on its LED.
    auto add = [this](BlobChain blobs, LedCombination leds, float score) {
        if (leds[4] < leds[0]) {
            std::reverse(blobs.begin(), blobs.end());
            std::reverse(leds.begin(), leds.end());
        }
        hypotheses_.push_back({blobs, leds, score});
    };
    for (const BlobChain& chain : chains) {
        const auto m = matchChain(points, chain);
        if (!m) continue;
        // The score is the margin between the two matches: 0.1 and 0.6 give the best 0.5 and the
        // second -0.5. Without a second match pSecond stays 0, and the score -pBest still ranks
        // closer matches first.
        add(m->blobs, m->best, m->pSecond - m->pBest);
        if (m->pSecond != 0) add(m->blobs, m->second, m->pBest - m->pSecond);
    }
    // Ties in score are broken by content so that the order never depends on
    // the sort's internals.
    std::sort(hypotheses_.begin(), hypotheses_.end(), [](const LedHypothesis& l, const LedHypothesis& r) {
        if (l.score != r.score) return l.score > r.score;
        if (l.blobs != r.blobs) return l.blobs < r.blobs;
        return l.leds < r.leds;
    });
    if (hypotheses_.size() > kMaxAcceptedHypotheses) hypotheses_.resize(kMaxAcceptedHypotheses);
    acceptConsistentHypotheses(
        {hypotheses_.data(), hypotheses_.size()},
        [&](const LedHypothesis& a, const LedHypothesis& b) {
            return hypothesesConsistent(a, b, points, {model_.data(), model_.size()});
        },
        accepted_);
}

void WandLedMatcher::identifyWandLeds(std::span<const Point2> points, const TriangleList& triangles,
                                      std::size_t blobCount, LedBlobPairList& pairs) {
    chains_.clear();
    chainFinder_.findBlobChains(points, triangles, angleThreshold_, blobCount, chains_);
    selectHypotheses(points, {chains_.data(), chains_.size()});
    std::array<bool, kMaxModelPoints> used{};
    for (const AcceptedHypothesis& h : accepted_) {
        for (std::size_t i = 0; i < 5; ++i) {
            const std::uint8_t led = h.leds[i];
            // Accepted hypotheses may overlap. Their consistency puts a shared LED on the same
            // blob, so skipping the repeat loses nothing.
            if (used[led]) continue;
            used[led] = true;
            const Point2 image = points[h.blobs[i]];
            pairs.push_back({image.x, image.y, model_[led].x, model_[led].y});
        }
    }
}

// Leaves the model, the tree and the angle threshold in place, so the matcher is ready for another
// frame.
void WandLedMatcher::clearFrameResults() noexcept {
    chains_.clear();
    hypotheses_.clear();
    accepted_.clear();
}

}  // namespace hmd::tracking
