#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hmd/tracking/delaunay.h"
#include "utils/static_vector.h"

// Chains of five blobs joined by Delaunay edges of nearly one direction: the
// candidates for the LEDs of one wand, which lie on a straight line.
namespace hmd::tracking {

// Runs from the lower to the higher point in (x, then y) order, so the angle
// lies in (-pi/2, pi/2].
struct BlobEdge {
    std::uint16_t from = 0;
    std::uint16_t to = 0;
    float angle = 0;
};

// The edges of the sweep window at one point, with the last two successors.
// Counters wrap around in 16 bits.
struct PointLinks {
    std::uint16_t inCount = 0;
    std::uint16_t outCount = 0;
    std::array<std::uint16_t, 2> successors{};
};

using BlobChain = std::array<std::uint16_t, 5>;
constexpr std::size_t kMaxBlobChains = 256;
using BlobChainList = static_vector<BlobChain, kMaxBlobChains>;

// The most edges a triangulation of 256 points has.
constexpr std::size_t kMaxBlobEdges = 3 * kMaxTriangulationPoints - 6;

class BlobChainFinder {
public:
    // Appends to chains every chain of five of the first blobCount points whose
    // edges lie within threshold radians of one direction, stopping at
    // kMaxBlobChains chains.
    void findBlobChains(std::span<const Point2> points, const TriangleList& triangles, float threshold,
                        std::size_t blobCount, BlobChainList& chains);

private:
    bool close(std::size_t i, std::size_t j) const noexcept;
    bool nearlyOpposite(std::size_t i, std::size_t j) const noexcept;
    void link(std::uint16_t u, std::uint16_t w) noexcept;
    void unlink(std::uint16_t u, std::uint16_t w) noexcept;
    void sweepChains(BlobChainList& chains);
    void extendChain(int depth, std::uint16_t x, BlobChain chain, BlobChainList& chains);

    float threshold_ = 0;
    static_vector<BlobEdge, kMaxBlobEdges> edges_;
    std::array<PointLinks, kMaxTriangulationPoints> links_{};
};

}  // namespace hmd::tracking
