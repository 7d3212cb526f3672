#include "hmd/tracking/blob_chains.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

constexpr float kFiveDegrees = 0.08726647f;

std::vector<BlobChain> chainsOf(const std::vector<Point2>& blobs, float threshold = kFiveDegrees) {
    PointList points;
    TriangleList triangles;
    EXPECT_TRUE(triangulateBlobs(blobs, points, triangles, {3.0f, 3.0f}));
    BlobChainFinder finder;
    BlobChainList chains;
    finder.findBlobChains(points, triangles, threshold, blobs.size(), chains);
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

// A noisy row of five, bowed by 4 thousandths: its triangulation joins blob 1
// to all three blobs beyond it and blob 4 to three before it, every edge
// within ten degrees of the row, as with a noisy camera's LEDs. Each step
// takes the nearest blob ahead.
TEST(BlobChains, BowedRowWithEdgesSkippingNeighboursGivesItsChainOfNeighbours) {
    std::vector<Point2> blobs;
    for (int i = 0; i < 5; ++i) {
        const float x = -0.1f + 0.05f * static_cast<float>(i);
        blobs.push_back({x, 0.004f - 0.4f * x * x});
    }
    const auto chains = chainsOf(blobs, 2 * kFiveDegrees);
    ASSERT_FALSE(chains.empty());
    for (const auto& c : chains) EXPECT_EQ(c, (BlobChain{0, 1, 2, 3, 4}));
}

TEST(BlobChains, PointWhereRowsMeetOrCrowdedPointIsInNoChain) {
    struct Case {
        const char* name;
        std::vector<Point2> blobs;
        std::uint16_t blocked;
    };
    // Rows meet: blob 2 of a row of five is the nearest ahead of two more
    // blobs just beside blob 1. Crowded: nine blobs fan out within two degrees
    // ahead of the last blob of a row, more edges than a point holds.
    std::vector<Point2> rowsMeet = line({-0.4f, 0.0f}, 0.0f, 0.1f, 5);
    rowsMeet.push_back({-0.3f, 0.004f});
    rowsMeet.push_back({-0.3f, -0.004f});
    std::vector<Point2> crowded = line({-0.6f, 0.0f}, 0.0f, 0.1f, 5);
    for (int k = -4; k <= 4; ++k) {
        const float a = 0.004f * static_cast<float>(k);
        crowded.push_back({-0.2f + 0.1f * std::cos(a), 0.1f * std::sin(a)});
    }
    const Case cases[] = {{"rows meet", rowsMeet, 2}, {"crowded", crowded, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& chain : chainsOf(c.blobs)) {
            EXPECT_EQ(std::find(chain.begin(), chain.end(), c.blocked), chain.end())
                << chain[0] << chain[1] << chain[2] << chain[3] << chain[4];
        }
    }
}

}  // namespace
}  // namespace hmd::tracking
