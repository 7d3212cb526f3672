#include "hmd/tracking/blob_chains.h"

#include <algorithm>
#include <cmath>

namespace hmd::tracking {
namespace {

constexpr float kPi = 3.1415927f;


}  // namespace

void BlobChainFinder::findBlobChains(std::span<const Point2> points, const TriangleList& triangles, float threshold,
                                     std::size_t blobCount, BlobChainList& chains) {
    threshold_ = threshold;
    edges_.clear();
    auto consider = [&](std::uint16_t u, std::uint16_t w) {
        if (u >= blobCount || w >= blobCount || !lessXY(points[u], points[w])) return;
        edges_.push_back({u, w, std::atan2(points[w].y - points[u].y, points[w].x - points[u].x)});
    };
    for (const TriangleRecord& r : triangles) {
        consider(r.a, r.b);
        if (!r.isGhost()) {
            consider(r.b, r.c);
            consider(r.c, r.a);
        }
    }
    // Equal angles are ordered by their points so that runs repeat exactly.
    std::sort(edges_.begin(), edges_.end(), [](const BlobEdge& l, const BlobEdge& r) {
        if (l.angle != r.angle) return l.angle < r.angle;
        return l.from != r.from ? l.from < r.from : l.to < r.to;
    });
    links_.fill(PointLinks{});
    sweepChains(chains);
    edges_.clear();
    links_.fill(PointLinks{});
}

bool BlobChainFinder::close(std::size_t i, std::size_t j) const noexcept {
    return threshold_ > std::fabs(edges_[i].angle - edges_[j].angle);
}

bool BlobChainFinder::nearlyOpposite(std::size_t i, std::size_t j) const noexcept {
    const float lo = std::min(edges_[i].angle, edges_[j].angle);
    const float hi = std::max(edges_[i].angle, edges_[j].angle);
    return threshold_ > std::fabs(lo - hi + kPi);
}

void BlobChainFinder::link(std::uint16_t u, std::uint16_t w) noexcept {
    PointLinks& from = links_[u];
    if (from.outCount >= 2) {
        from.successors = {from.successors[1], w};
    } else {
        from.successors[from.outCount] = w;
    }
    ++links_[w].inCount;
    ++from.outCount;
}

void BlobChainFinder::unlink(std::uint16_t u, std::uint16_t w) noexcept {
    --links_[w].inCount;
    --links_[u].outCount;
    links_[u].successors[0] = links_[u].successors[1];
}

void BlobChainFinder::sweepChains(BlobChainList& chains) {
    const std::size_t n = edges_.size();
    if (n == 0) return;
    // Nearly opposite edges (angles near both ends of the range) take part
    // reversed, so that every linked edge points the way of the reference edge.
    auto addForward = [this](std::size_t e) { link(edges_[e].from, edges_[e].to); };
    auto removeForward = [this](std::size_t e) { unlink(edges_[e].from, edges_[e].to); };
    auto addReversed = [this](std::size_t e) { link(edges_[e].to, edges_[e].from); };
    auto removeReversed = [this](std::size_t e) { unlink(edges_[e].to, edges_[e].from); };

    std::size_t w0 = n;
    while (nearlyOpposite(w0 - 1, 0)) --w0;
    std::size_t f = 1;
    while (f < n && close(f, 0)) ++f;
    for (std::size_t e = w0; e < n; ++e) addReversed(e);
    for (std::size_t e = 0; e < f; ++e) addForward(e);
    std::size_t wrapHead = w0 % n, wrapTail = 0, head = 0;

    for (std::size_t i = 0; i < n; ++i) {
        while (wrapHead != wrapTail && !nearlyOpposite(wrapHead, i)) {
            removeReversed(wrapHead);
            wrapHead = (wrapHead + 1) % n;
        }
        while (!close(head, i)) removeForward(head++);
        while (f < n && close(f, i)) addForward(f++);
        while (wrapTail < n && nearlyOpposite(wrapTail, i)) addReversed(wrapTail++);

        const BlobEdge& e = edges_[i];
        if (links_[e.from].outCount <= 2) extendChain(1, e.to, BlobChain{e.from, 0, 0, 0, 0}, chains);
    }
}

void BlobChainFinder::extendChain(int depth, std::uint16_t x, BlobChain chain, BlobChainList& chains) {
    const PointLinks& at = links_[x];
    if (at.inCount > 2 || chains.full()) return;
    chain[static_cast<std::size_t>(depth)] = x;
    if (depth == 4) {
        chains.push_back(chain);
        return;
    }
    if (at.outCount < 3) {
        for (std::uint16_t j = 0; j < at.outCount; ++j) extendChain(depth + 1, at.successors[j], chain, chains);
    }
}

}  // namespace hmd::tracking
