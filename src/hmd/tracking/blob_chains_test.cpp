#include "hmd/tracking/blob_chains.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

constexpr float kFiveDegrees = 0.08726647f;

std::vector<BlobChain> chainsOf(const std::vector<Point2>& blobs) {
    PointList points;
    TriangleList triangles;
    EXPECT_TRUE(triangulateBlobs(blobs, points, triangles, {3.0f, 3.0f}));
    BlobChainFinder finder;
    BlobChainList chains;
    finder.findBlobChains(points, triangles, kFiveDegrees, blobs.size(), chains);
    return {chains.begin(), chains.end()};
}

std::vector<Point2> line(Point2 start, float angle, float spacing, int count) {
    std::vector<Point2> points;
    for (int i = 0; i < count; ++i) {
        points.push_back({start.x + i * spacing * std::cos(angle), start.y + i * spacing * std::sin(angle)});
    }
    return points;
}

TEST(BlobChains, SixBlobsOnAHorizontalLineGiveTwoChains) {
    // Listed out of order: chains follow the line, not the blob indices.
    const std::vector<Point2> blobs{{0.2f, 0.1f}, {-0.2f, 0.1f}, {0.0f, 0.1f}, {-0.1f, 0.1f}, {0.1f, 0.1f},
                                    {0.3f, 0.1f}};
    const auto chains = chainsOf(blobs);
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0], (BlobChain{1, 3, 2, 4, 0}));
    EXPECT_EQ(chains[1], (BlobChain{3, 2, 4, 0, 5}));
}

TEST(BlobChains, TiltedLineGivesOneChainFromTheLowestX) {
    const auto chains = chainsOf(line({-0.3f, -0.2f}, 0.5235988f, 0.05f, 5));
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(chains[0], (BlobChain{0, 1, 2, 3, 4}));
}

TEST(BlobChains, NearlyVerticalLineStillChainsAcrossTheAngleWrap) {
    // x alternates by a hair, so consecutive edges point near +pi/2 and -pi/2.
    const std::vector<Point2> blobs{{0.1f, 0.0f}, {0.1001f, 0.04f}, {0.1f, 0.08f}, {0.1001f, 0.12f}, {0.1f, 0.16f}};
    const auto chains = chainsOf(blobs);
    ASSERT_FALSE(chains.empty());
    for (const auto& c : chains) {
        BlobChain sorted = c;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, (BlobChain{0, 1, 2, 3, 4}));
        const bool upwards = c == BlobChain{0, 1, 2, 3, 4};
        const bool downwards = c == BlobChain{4, 3, 2, 1, 0};
        EXPECT_TRUE(upwards || downwards);
    }
}

TEST(BlobChains, TooFewBlobsOrFramePointsGiveNoChain) {
    // Four blobs on the frame's middle row: the frame points (-3, 0), (3, 0) and
    // (0, 0)'s row neighbours must not complete a chain.
    EXPECT_TRUE(chainsOf(line({-0.3f, 0.0f}, 0.0f, 0.2f, 4)).empty());
    EXPECT_TRUE(chainsOf({}).empty());
}

TEST(BlobChains, BlobWithThreeEdgesInTheWindowBlocksChains) {
    // Blob 2 has three nearly parallel edges leaving it to the right: blobs 3, 5
    // and 6 fan out within 5 degrees of each other, so no chain passes blob 2.
    std::vector<Point2> blobs = line({-0.4f, 0.0f}, 0.0f, 0.1f, 5);
    blobs.push_back({-0.1f, 0.004f});
    blobs.push_back({-0.1f, -0.004f});
    for (const auto& c : chainsOf(blobs)) {
        EXPECT_EQ(std::find(c.begin(), c.end(), 2), c.end()) << c[0] << c[1] << c[2] << c[3] << c[4];
    }
}

}  // namespace
}  // namespace hmd::tracking
