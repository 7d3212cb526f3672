#include "hmd/tracking/blob_chains.h"

#include <algorithm>
#include <cmath>

namespace hmd::tracking {
namespace {

constexpr float kPi = 3.1415927f;

// Removes w; a list that never held w is left as it is.
void erase(static_vector<std::uint16_t, kMaxPointLinks>& list, std::uint16_t w) noexcept {
    const auto it = std::find(list.begin(), list.end(), w);
    if (it == list.end()) return;
    *it = list.back();
    list.pop_back();
}

}  // namespace

void BlobChainFinder::findBlobChains(std::span<const Point2> points, const TriangleList& triangles, float threshold,
                                     std::size_t blobCount, BlobChainList& chains) {
    threshold_ = threshold;
    points_ = points;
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
    points_ = {};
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
    PointLinks& to = links_[w];
    if (from.outCount == from.successors.size() && !from.successors.full()) from.successors.push_back(w);
    if (to.inCount == to.predecessors.size() && !to.predecessors.full()) to.predecessors.push_back(u);
    ++from.outCount;
    ++to.inCount;
}

void BlobChainFinder::unlink(std::uint16_t u, std::uint16_t w) noexcept {
    erase(links_[u].successors, w);
    erase(links_[w].predecessors, u);
    --links_[u].outCount;
    --links_[w].inCount;
}

// Once a point has had more edges than it holds, it may have lost track of
// some, and it stays out of chains until they have all left the window.
bool BlobChainFinder::complete(std::uint16_t u) const noexcept {
    const PointLinks& l = links_[u];
    return l.outCount == l.successors.size() && l.inCount == l.predecessors.size();
}

BlobChainFinder::NearestSuccessors BlobChainFinder::nearestSuccessors(std::uint16_t u) const noexcept {
    NearestSuccessors n;
    float d0 = 0, d1 = 0;
    auto closer = [](float d, std::uint16_t w, float dn, std::uint16_t wn) { return d < dn || (d == dn && w < wn); };
    for (const std::uint16_t w : links_[u].successors) {
        const float dx = points_[w].x - points_[u].x, dy = points_[w].y - points_[u].y;
        const float d = dx * dx + dy * dy;
        if (n.count == 0 || closer(d, w, d0, n.points[0])) {
            n.points[1] = n.points[0];
            d1 = d0;
            n.points[0] = w;
            d0 = d;
        } else if (n.count == 1 || closer(d, w, d1, n.points[1])) {
            n.points[1] = w;
            d1 = d;
        }
        n.count = std::min<std::size_t>(n.count + 1, 2);
    }
    return n;
}

bool BlobChainFinder::nearestOf(std::uint16_t u, std::uint16_t w) const noexcept {
    const NearestSuccessors n = nearestSuccessors(u);
    for (std::size_t j = 0; j < n.count; ++j) {
        if (n.points[j] == w) return true;
    }
    return false;
}

std::size_t BlobChainFinder::nearestArrivals(std::uint16_t x) const noexcept {
    std::size_t count = 0;
    for (const std::uint16_t v : links_[x].predecessors) {
        const NearestSuccessors n = nearestSuccessors(v);
        if (n.count > 0 && n.points[0] == x) ++count;
    }
    return count;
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
        if (complete(e.from) && nearestOf(e.from, e.to)) extendChain(1, e.to, BlobChain{e.from, 0, 0, 0, 0}, chains);
    }
}

void BlobChainFinder::extendChain(int depth, std::uint16_t x, BlobChain chain, BlobChainList& chains) {
    // A point that three points behind it have for their nearest is where
    // rows of blobs meet, not a wand's LED. Counting every edge that arrives
    // would block a noisy row's points, which edges from two and three back
    // reach as well.
    if (!complete(x) || nearestArrivals(x) > 2 || chains.full()) return;
    chain[static_cast<std::size_t>(depth)] = x;
    if (depth == 4) {
        chains.push_back(chain);
        return;
    }
    const NearestSuccessors next = nearestSuccessors(x);
    for (std::size_t j = 0; j < next.count; ++j) extendChain(depth + 1, next.points[j], chain, chains);
}

}  // namespace hmd::tracking
