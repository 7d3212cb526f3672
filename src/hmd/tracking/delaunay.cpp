/*
 * Builds the Delaunay triangulation of a frame's centroids and eight border points by divide and
 * conquer. The indices are halved along alternating axes down to edges and triples, and each pair
 * of hulls is then joined from its lower common tangent upwards. Triangles and hull edges share
 * one list: a record whose c is kGhostVertex is a ghost, standing outside one hull edge. Merging
 * turns ghosts into triangles and back but removes no record, so n points give 2n - 2, or 14 for
 * the border alone.
 */
#include "hmd/tracking/delaunay.h"

#include <algorithm>
#include <utility>

namespace hmd::tracking {
namespace {

enum class Cut { X, Y };

bool lessYX(Point2 p, Point2 q) noexcept { return p.y < q.y || (p.y == q.y && p.x < q.x); }

// In a ghost, nc is the record across its edge, na the ghost starting where it ends and nb the
// ghost ending where it starts. A neighbour slot belongs to the vertex opposite the shared edge,
// which the two records run in opposite directions.
class Triangulator {
public:
    Triangulator(const PointList& points, TriangleList& triangles) : points_(points), t_(triangles) {}

    // Needs n of at least 2, as a smaller range would never reach a base case; halving keeps to
    // that, since 4 gives 2 and 2, and 5 gives 2 and 3. Returns a ghost on the hull, from which na
    // walks all the way round.
    std::uint16_t split(std::uint16_t* indices, std::size_t n, Cut cut) {
        if (n == 2) return makeEdge(indices[0], indices[1]);
        if (n == 3) {
            const std::uint16_t i = indices[0], j = indices[1], k = indices[2];
            const int o = orient2d(points_, i, j, k);
            if (o > 0) return makeTriangle(i, j, k);
            if (o < 0) return makeTriangle(i, k, j);
            return makeCollinearTriple(i, j, k);
        }
        const auto less = [this, cut](std::uint16_t p, std::uint16_t q) { return before(cut, p, q); };
        const std::size_t m = n / 2;
        std::nth_element(indices, indices + m, indices + n, less);
        const Cut next = cut == Cut::X ? Cut::Y : Cut::X;
        const std::uint16_t first = split(indices, m, next);
        const std::uint16_t second = split(indices + m, n - m, next);

        // The facing extremes of the two hulls: the last point of the first half
        // and the first point of the second half in this level's order.
        std::uint16_t left = first;
        for (std::uint16_t g = t_[first].na; g != first; g = t_[g].na) {
            if (before(cut, t_[left].a, t_[g].a)) left = g;
        }
        std::uint16_t right = second;
        for (std::uint16_t g = t_[second].na; g != second; g = t_[g].na) {
            if (before(cut, t_[g].a, t_[right].a)) right = g;
        }
        lowerCommonTangent(left, right);
        return mergeHulls(left, right);
    }

private:
    bool before(Cut cut, std::uint16_t p, std::uint16_t q) const noexcept {
        return cut == Cut::X ? lessXY(points_[p], points_[q]) : lessYX(points_[p], points_[q]);
    }

    std::uint16_t append(TriangleRecord r) {
        t_.push_back(r);
        return static_cast<std::uint16_t>(t_.size() - 1);
    }
    std::uint16_t count() const noexcept { return static_cast<std::uint16_t>(t_.size()); }

    std::uint16_t makeEdge(std::uint16_t p, std::uint16_t q) {
        const std::uint16_t k = count();
        const auto k1 = static_cast<std::uint16_t>(k + 1);
        append({p, q, kGhostVertex, k1, k1, k1});
        append({q, p, kGhostVertex, k, k, k});
        return k;
    }

    // Expects a positive orient2d. The ghosts run the triangle's edges backwards, so na walks the
    // hull as r, q, p.
    std::uint16_t makeTriangle(std::uint16_t p, std::uint16_t q, std::uint16_t r) {
        const std::uint16_t k = count();
        const auto k1 = static_cast<std::uint16_t>(k + 1), k2 = static_cast<std::uint16_t>(k + 2),
                   k3 = static_cast<std::uint16_t>(k + 3);
        append({r, q, kGhostVertex, k2, k1, k3});
        append({p, r, kGhostVertex, k, k2, k3});
        append({q, p, kGhostVertex, k1, k, k3});
        append({p, q, r, k, k1, k2});
        return k;
    }

    // With no triangle inside, the hull is a path out and back, s0 s1 s2 s1, so the middle point
    // starts two ghosts.
    std::uint16_t makeCollinearTriple(std::uint16_t p, std::uint16_t q, std::uint16_t r) {
        std::uint16_t s[3] = {p, q, r};
        std::sort(s, s + 3, [this](std::uint16_t u, std::uint16_t w) { return lessXY(points_[u], points_[w]); });
        const std::uint16_t k = count();
        const auto k1 = static_cast<std::uint16_t>(k + 1), k2 = static_cast<std::uint16_t>(k + 2),
                   k3 = static_cast<std::uint16_t>(k + 3);
        append({s[0], s[1], kGhostVertex, k1, k3, k3});
        append({s[1], s[2], kGhostVertex, k2, k, k2});
        append({s[2], s[1], kGhostVertex, k3, k1, k1});
        append({s[1], s[0], kGhostVertex, k, k2, k});
        return k;
    }

    std::uint16_t pointA(std::uint16_t record) const noexcept { return t_[record].a; }

    // Slides both ghosts until neither next hull point lies below the line between them. The tests
    // are strict: a point on the line moves nothing, so collinear hulls are joined at their nearer
    // ends.
    void lowerCommonTangent(std::uint16_t& l, std::uint16_t& r) {
        for (;;) {
            if (orient2d(points_, pointA(l), pointA(r), pointA(t_[r].nb)) < 0) {
                r = t_[r].nb;
            } else if (orient2d(points_, pointA(r), pointA(l), pointA(t_[l].na)) > 0) {
                l = t_[l].na;
            } else {
                return;
            }
        }
    }

    // The position i of record x at which the edge (from, to) starts.
    static int edgePosition(const TriangleRecord& x, std::uint16_t from, std::uint16_t to) noexcept {
        for (int i = 0; i < 3; ++i) {
            if (x.vertex(i) == from && x.vertex((i + 1) % 3) == to) return i;
        }
        return -1;
    }

    static int positionOf(const TriangleRecord& x, std::uint16_t v) noexcept {
        return x.a == v ? 0 : (x.b == v ? 1 : 2);
    }

    // The record inside ghost g's edge and its point opposite that edge.
    std::pair<std::uint16_t, std::uint16_t> findNeighbourSlot(std::uint16_t g) const noexcept {
        const std::uint16_t x = t_[g].nc;
        const TriangleRecord& rec = t_[x];
        const int i = edgePosition(rec, t_[g].b, t_[g].a);
        const int far = (i + 2) % 3;
        return {x, rec.vertex(far)};
    }

    enum class Side { Left, Right };

    // Removes the edges of the candidate ghost's inner triangles whose
    // circumcircle holds the opposite base point, so that the candidate becomes
    // the next Delaunay neighbour along its hull.
    void deleteCandidates(Side side, std::uint16_t& candidate, std::uint16_t o) {
        std::uint16_t g = candidate;
        for (;;) {
            const std::uint16_t p = t_[g].a, q = t_[g].b;
            const auto [x, xp] = findNeighbourSlot(g);
            if (t_[x].isGhost()) return;
            if (incircle(points_, p, q, o, xp) <= 0) return;

            TriangleRecord& rx = t_[x];
            // rx runs (xp, q, p): (xp, q) is opposite p, (p, xp) opposite q.
            const std::uint16_t y = rx.neighbour(positionOf(rx, p));
            const std::uint16_t z = rx.neighbour(positionOf(rx, q));
            TriangleRecord& ry = t_[y];
            // Only y needs a new back link: x keeps the edge (p, xp), and z already points to x.
            ry.neighbour((edgePosition(ry, q, xp) + 2) % 3) = g;
            // On the right, the ghost that came before g already links to the base or has become a
            // triangle, so its na must stay.
            if (side == Side::Left) t_[t_[g].nb].na = x;
            t_[g].nc = y;
            rx.nc = z;
            rx.nb = t_[g].nb;
            rx.na = g;
            t_[g].nb = x;
            rx.a = p;
            rx.b = xp;
            rx.c = kGhostVertex;
            t_[g].a = xp;
            t_[g].b = q;
            // The candidate must keep touching the base: on the left g still ends at q, on the
            // right x now starts at p.
            if (side == Side::Right) g = x;
            candidate = g;
        }
    }

    // Closes the gap between the hulls, turning one candidate ghost into a triangle per step. lc
    // ends at l and rc starts at r, and (l, r) is the edge reached so far; t is the record below
    // it and f the slot of t that waits for the record above.
    std::uint16_t mergeHulls(std::uint16_t left, std::uint16_t right) {
        std::uint16_t lc = t_[left].nb;
        std::uint16_t rc = right;
        std::uint16_t l = t_[lc].b;
        std::uint16_t r = t_[rc].a;

        // The last kGhostVertex only fills nc until the first triangle, or the top ghost, is
        // linked through f = 2.
        const std::uint16_t base = append({r, l, kGhostVertex, left, t_[right].nb, kGhostVertex});
        t_[left].nb = base;
        t_[t_[right].nb].na = base;
        std::uint16_t t = base;
        int f = 2;

        for (;;) {
            const bool leftValid = orient2d(points_, r, l, t_[lc].a) < 0;
            const bool rightValid = orient2d(points_, l, r, t_[rc].b) > 0;
            if (leftValid) deleteCandidates(Side::Left, lc, r);
            if (rightValid) deleteCandidates(Side::Right, rc, l);
            bool chooseRight;
            if (leftValid && rightValid) {
                // A right point on the circle counts as inside, so four cocircular points take the
                // right candidate.
                chooseRight = incircle(points_, t_[lc].a, t_[lc].b, t_[rc].a, t_[rc].b) >= 0;
            } else if (leftValid || rightValid) {
                chooseRight = rightValid;
            } else {
                break;
            }
            if (chooseRight) {
                t_[rc].c = l;
                t_[rc].nb = t;
                t_[t].neighbour(f) = rc;
                t = rc;
                // Slot 0 still holds the next hull ghost, which must be read before the next link
                // overwrites it.
                f = 0;
                rc = t_[rc].na;
                r = t_[rc].a;
            } else {
                t_[lc].c = r;
                t_[lc].na = t;
                t_[t].neighbour(f) = lc;
                t = lc;
                f = 1;
                lc = t_[lc].nb;
                l = t_[lc].b;
            }
        }

        // When no candidate was ever valid, as between collinear hulls, t is still the base and
        // the two ghosts lie back to back.
        const std::uint16_t top = append({l, r, kGhostVertex, rc, lc, t});
        t_[lc].na = top;
        t_[rc].nb = top;
        t_[t].neighbour(f) = top;
        return top;
    }

    const PointList& points_;
    TriangleList& t_;
};

}  // namespace

// Centroids keep their indices and the border points follow: after 3 centroids, the corners are 3
// to 6 and the edge midpoints 7 to 10. Too many centroids leave both lists empty.
core::Result<> triangulateBlobs(std::span<const Point2> centroids, PointList& points, TriangleList& triangles,
                                std::array<float, 2> frameHalfExtent) {
    points.clear();
    triangles.clear();
    // Checked before copying: an oversized frame must not throw on the reading
    // thread.
    if (centroids.size() > kMaxCentroids) return std::errc::invalid_argument;

    for (const Point2& c : centroids) points.push_back(c);
    const float w = frameHalfExtent[0], h = frameHalfExtent[1];
    for (const Point2 p : {Point2{-w, -h}, Point2{w, -h}, Point2{w, h}, Point2{-w, h}, Point2{0, -h}, Point2{0, h},
                           Point2{-w, 0}, Point2{w, 0}}) {
        points.push_back(p);
    }

    std::array<std::uint16_t, kMaxTriangulationPoints> indices{};
    for (std::size_t i = 0; i < points.size(); ++i) indices[i] = static_cast<std::uint16_t>(i);
    Triangulator(points, triangles).split(indices.data(), points.size(), Cut::X);
    return {};
}

}  // namespace hmd::tracking
