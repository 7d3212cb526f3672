#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "hmd/tracking/predicates.h"
#include "utils/static_vector.h"

// Delaunay triangulation of a blob frame's centroids, with eight frame points
// around them so that every blob lies inside the hull. Divide and conquer with
// alternating cuts; triangles carry neighbour links, and ghost triangles (third
// point at infinity) close the hull.
namespace hmd::tracking {

constexpr std::size_t kMaxTriangulationPoints = 256;
constexpr std::size_t kFramePointCount = 8;
// The most centroids that fit into the point list together with the frame points.
constexpr std::size_t kMaxCentroids = kMaxTriangulationPoints - kFramePointCount;
constexpr std::size_t kMaxTriangleRecords = 2 * kMaxTriangulationPoints - 2;
constexpr std::uint16_t kGhostVertex = 65535;

// a, b, c: point indices, counterclockwise for a real triangle; c is kGhostVertex
// for a ghost. na, nb, nc: the record across the edge opposite a, b and c.
// A ghost {u, w} lies outside the hull edge that its real triangle runs from w to
// u; its na is the ghost starting at w, its nb the ghost ending at u, so na walks
// the hull clockwise and nb counterclockwise.
struct TriangleRecord {
    std::uint16_t a = 0;
    std::uint16_t b = 0;
    std::uint16_t c = 0;
    std::uint16_t na = 0;
    std::uint16_t nb = 0;
    std::uint16_t nc = 0;

    bool isGhost() const noexcept { return c == kGhostVertex; }
    std::uint16_t& vertex(int i) noexcept { return i == 0 ? a : (i == 1 ? b : c); }
    std::uint16_t vertex(int i) const noexcept { return i == 0 ? a : (i == 1 ? b : c); }
    std::uint16_t& neighbour(int i) noexcept { return i == 0 ? na : (i == 1 ? nb : nc); }
    std::uint16_t neighbour(int i) const noexcept { return i == 0 ? na : (i == 1 ? nb : nc); }

    friend bool operator==(const TriangleRecord&, const TriangleRecord&) = default;
};

// The triangulation's point order: x, then y.
inline bool lessXY(Point2 p, Point2 q) noexcept { return p.x < q.x || (p.x == q.x && p.y < q.y); }

using PointList = static_vector<Point2, kMaxTriangulationPoints>;
using TriangleList = static_vector<TriangleRecord, kMaxTriangleRecords>;

// Fills points with the centroids, in their order, followed by the frame points
// (-w, -h), (w, -h), (w, h), (-w, h), (0, -h), (0, h), (-w, 0), (w, 0), and
// triangles with the 2k - 2 records of the k points. More than kMaxCentroids
// centroids: std::errc::invalid_argument with both lists empty.
core::Result<> triangulateBlobs(std::span<const Point2> centroids, PointList& points, TriangleList& triangles,
                                std::array<float, 2> frameHalfExtent);

}  // namespace hmd::tracking
