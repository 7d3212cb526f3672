#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hmd/tracking/delaunay.h"
#include "utils/static_vector.h"

// Chains of five blobs joined by Delaunay edges of nearly one direction: the
// candidates for the LEDs of one wand, which lie on a straight line. Each step
// of a chain goes to one of the two blobs nearest ahead, so that a noisy row,
// whose triangulation also joins blobs two or three apart, still gives its
// chain of neighbours.
namespace hmd::tracking {

// Runs from the lower to the higher point in (x, then y) order, so the angle
// lies in (-pi/2, pi/2].
struct BlobEdge {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    float angle = 0;
};

// The edges of the sweep window at one point, those leaving it and those
// arriving. A point may have more edges in the window than it holds (a crowd of
// blobs): `outCount`/`inCount` count them all, and a point that does not hold
// every one of its edges takes part in no chain.
constexpr std::size_t kMaxPointLinks = 8;
struct PointLinks {
    std::uint16_t inCount = 0;
    std::uint16_t outCount = 0;
    static_vector<std::uint16_t, kMaxPointLinks> successors;
    static_vector<std::uint16_t, kMaxPointLinks> predecessors;
};

using BlobChain = std::array<std::uint16_t, 5>;
constexpr std::size_t kMaxBlobChains = 256;
using BlobChainList = static_vector<BlobChain, kMaxBlobChains>;

// The most edges a triangulation of 256 points has.
constexpr std::size_t kMaxBlobEdges = 3 * kMaxTriangulationPoints - 6;

class BlobChainFinder {
public:
    // Appends to chains every chain of five of the first blobCount points whose
    // edges lie within threshold radians of one direction, each edge to one of
    // its start's two nearest successors in that direction, through points
    // that are the nearest successor of at most two points; stopping at
    // kMaxBlobChains chains.
    void findBlobChains(std::span<const Point2> points, const TriangleList& triangles, float threshold,
                        std::size_t blobCount, BlobChainList& chains);

private:
    // A point's two nearest successors in the window, nearest first: nearly
    // collinear blobs are also joined by Delaunay edges that skip a neighbour
    // or two, and those lie in the window as well.
    struct NearestSuccessors {
        std::array<std::uint16_t, 2> points{};
        std::size_t count = 0;
    };

    bool close(std::size_t i, std::size_t j) const noexcept;
    bool nearlyOpposite(std::size_t i, std::size_t j) const noexcept;
    void link(std::uint16_t u, std::uint16_t w) noexcept;
    void unlink(std::uint16_t u, std::uint16_t w) noexcept;
    bool complete(std::uint16_t u) const noexcept;
    NearestSuccessors nearestSuccessors(std::uint16_t u) const noexcept;
    bool nearestOf(std::uint16_t u, std::uint16_t w) const noexcept;
    // How many points have x for their nearest successor.
    std::size_t nearestArrivals(std::uint16_t x) const noexcept;
    void sweepChains(BlobChainList& chains);
    void extendChain(int depth, std::uint16_t x, BlobChain chain, BlobChainList& chains);

    float threshold_ = 0;
    std::span<const Point2> points_;
    static_vector<BlobEdge, kMaxBlobEdges> edges_;
    std::array<PointLinks, kMaxTriangulationPoints> links_{};
};

}  // namespace hmd::tracking
