/*
 * Exercises triangulateBlobs on bare frame points, random, clustered, collinear and cocircular
 * centroids, and on both sides of the size limit. Accepted inputs go through triangulate, which
 * fixes the frame extent and returns points and records together; most tests then hand that result
 * to checkTriangulation. The checker relies on structure and the empty-circle rule instead of
 * stored expected output, so it accepts whichever valid triangulation comes out. Tests that need
 * more compare the collected edge set, a second run's records or the point list itself.
 */
#include "hmd/tracking/delaunay.h"

#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

// Puts the frame points at -3, 0 and 3 on both axes. Test centroids must stay strictly inside that
// square, or the frame would no longer be the hull.
constexpr std::array<float, 2> kExtent{3.0f, 3.0f};

// The records hold indices into points, so the two lists mean something only as a pair from the
// same call.
struct Triangulation {
    PointList points;
    TriangleList triangles;
};

using EdgeSet = std::set<std::pair<int, int>>;

// Checks the record structure and the empty-circle property and collects the
// undirected edges between points.
void checkTriangulation(const Triangulation& t, EdgeSet* edgesOut = nullptr) {
    EdgeSet edges;
    const auto& recs = t.triangles;
    const std::size_t k = t.points.size();
    // With h hull edges there are 2k - 2 - h real triangles and h ghosts, so the sum does not
    // depend on h. The eight frame points alone give 6 + 8 = 14.
    EXPECT_EQ(recs.size(), 2 * k - 2);
    // Finds the directed edge from -> to in a record and returns the slot of the vertex opposite
    // it, which is also the slot of the neighbour link across it; a match on a -> b returns 2,
    // meaning nc. Without such an edge it returns -1.
    auto contains = [](const TriangleRecord& r, std::uint16_t from, std::uint16_t to) {
        for (int i = 0; i < 3; ++i) {
            if (r.vertex(i) == from && r.vertex((i + 1) % 3) == to) return (i + 2) % 3;
        }
        return -1;
    };
    for (std::size_t ri = 0; ri < recs.size(); ++ri) {
        const TriangleRecord& r = recs[ri];
        const int edgeCount = r.isGhost() ? 1 : 3;
        for (int e = 0; e < edgeCount; ++e) {
            // For a ghost only its hull edge (a, b), across which nc links.
            const int slot = r.isGhost() ? 2 : e;
            const std::uint16_t u = r.vertex((slot + 1) % 3), w = r.vertex((slot + 2) % 3);
            // A fatal assertion leaves this void function at once, so a bad index is never used
            // for the lookups below. It also catches kGhostVertex turning up on an edge, since
            // 65535 is far above k.
            ASSERT_LT(u, k);
            ASSERT_LT(w, k);
            // Ordering the pair makes the two records that share an edge insert the same entry.
            edges.insert({std::min(u, w), std::max(u, w)});
            const std::uint16_t n = r.neighbour(slot);
            ASSERT_LT(n, recs.size());
            // Neighbours run along their shared edge in opposite directions, hence w before u
            // here.
            const int back = contains(recs[n], w, u);
            ASSERT_GE(back, 0) << "record " << n << " lacks edge " << w << "-" << u << " of record " << ri;
            EXPECT_EQ(recs[n].neighbour(back), ri) << "link " << ri << " -> " << n << " is not mutual";
        }
        if (r.isGhost()) {
            // na: the ghost starting at b; nb: the ghost ending at a.
            ASSERT_TRUE(recs[r.na].isGhost());
            ASSERT_TRUE(recs[r.nb].isGhost());
            EXPECT_EQ(recs[r.na].a, r.b);
            EXPECT_EQ(recs[r.na].nb, ri);
            EXPECT_EQ(recs[r.nb].b, r.a);
            EXPECT_EQ(recs[r.nb].na, ri);
        } else {
            EXPECT_EQ(orient2d(t.points, r.a, r.b, r.c), 1) << "record " << ri << " is not counterclockwise";
            for (std::size_t p = 0; p < k; ++p) {
                if (p == r.a || p == r.b || p == r.c) continue;
                // Zero is allowed: a fourth point exactly on the circle leaves either diagonal
                // valid, and the cocircular tests depend on that.
                EXPECT_LE(incircle(t.points, r.a, r.b, r.c, static_cast<std::uint16_t>(p)), 0)
                    << "point " << p << " inside the circle of record " << ri;
            }
        }
    }
    if (edgesOut) *edgesOut = edges;
}

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value; after a
// failure the lists are still returned and the checks on them run.
Triangulation triangulate(const std::vector<Point2>& centroids) {
    Triangulation t;
    EXPECT_TRUE(triangulateBlobs(centroids, t.points, t.triangles, kExtent));
    return t;
}

TEST(Delaunay, FramePointsAloneGiveFourteenRecords) {
    const Triangulation t = triangulate({});
    ASSERT_EQ(t.points.size(), 8u);
    EXPECT_EQ(t.points[0].x, -3.0f);
    EXPECT_EQ(t.points[7].x, 3.0f);
    EXPECT_EQ(t.points[7].y, 0.0f);
    EXPECT_EQ(t.triangles.size(), 14u);
    checkTriangulation(t);
}

class DelaunayPointSets : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so the fixed seed gives a test the same points
    // whatever ran before it.
    std::mt19937 rng{7};
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
};

TEST_F(DelaunayPointSets, RandomFramesAreValid) {
    // 248 is kMaxCentroids, so the last size fills the point list to its 256 entries.
    for (const std::size_t n : {1u, 2u, 3u, 5u, 17u, 64u, 200u, 248u}) {
        for (int rep = 0; rep < 5; ++rep) {
            std::vector<Point2> c(n);
            for (auto& p : c) p = {uniform(-2.9f, 2.9f), uniform(-2.9f, 2.9f)};
            SCOPED_TRACE(n);
            checkTriangulation(triangulate(c));
        }
    }
}

TEST_F(DelaunayPointSets, ClusteredFramesAreValid) {
    // Blobs of a wand cluster in a small part of the image.
    for (int rep = 0; rep < 20; ++rep) {
        std::vector<Point2> c(30);
        const float cx = uniform(-1, 1), cy = uniform(-1, 1);
        for (auto& p : c) p = {cx + uniform(-0.01f, 0.01f), cy + uniform(-0.01f, 0.01f)};
        checkTriangulation(triangulate(c));
    }
}

TEST_F(DelaunayPointSets, CollinearBlobsAreJoinedInLineOrder) {
    struct Line {
        Point2 start, step;
        int count;
    };
    const Line lines[] = {
        {{-1.0f, 0.0f}, {0.25f, 0.0f}, 7},     // horizontal, on the frame's middle row
        {{0.3f, -1.2f}, {0.0f, 0.3f}, 6},      // vertical
        {{-0.7f, -0.4f}, {0.11f, 0.07f}, 9},   // tilted, not exactly on one line after rounding
        {{0.0f, 0.0f}, {0.125f, 0.125f}, 12},  // exactly collinear through a frame point's row
    };
    for (const auto& line : lines) {
        std::vector<Point2> c;
        for (int i = 0; i < line.count; ++i) {
            c.push_back({line.start.x + i * line.step.x, line.start.y + i * line.step.y});
        }
        // The caller's order is not the line's order.
        std::shuffle(c.begin(), c.end(), rng);
        std::vector<int> order(c.size());
        for (std::size_t i = 0; i < c.size(); ++i) order[i] = static_cast<int>(i);
        // Sorts indices by projection onto the step direction, which recovers the line order from
        // the shuffled input. The indices can be compared with edges directly because the point
        // list keeps the centroids in the caller's order.
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            return (c[a].x - line.start.x) * line.step.x + (c[a].y - line.start.y) * line.step.y <
                   (c[b].x - line.start.x) * line.step.x + (c[b].y - line.start.y) * line.step.y;
        });
        EdgeSet edges;
        checkTriangulation(triangulate(c), &edges);
        // The circle with two consecutive blobs as its diameter holds no other blob or frame
        // point, so every Delaunay triangulation must contain that edge.
        for (std::size_t i = 0; i + 1 < order.size(); ++i) {
            const int a = std::min(order[i], order[i + 1]), b = std::max(order[i], order[i + 1]);
            EXPECT_TRUE(edges.count({a, b})) << "consecutive blobs " << a << " and " << b << " are not joined";
        }
    }
}

TEST_F(DelaunayPointSets, CocircularSetsAreValidAndRepeatable) {
    std::vector<std::vector<Point2>> sets;
    // Four corners of a square, and a grid full of cocircular quadruples.
    sets.push_back({{-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}});
    std::vector<Point2> grid;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) grid.push_back({-1.0f + 0.4f * i, -1.0f + 0.4f * j});
    }
    sets.push_back(grid);
    // Points on one circle, rounded to floats.
    std::vector<Point2> circle;
    // 24 steps of about 15 degrees go once round the circle.
    for (int i = 0; i < 24; ++i) {
        const float a = 0.2617994f * i;
        circle.push_back({0.1f + std::cos(a), -0.2f + std::sin(a)});
    }
    sets.push_back(circle);
    for (const auto& s : sets) {
        const Triangulation first = triangulate(s);
        checkTriangulation(first);
        // Ties leave several valid answers, so passing the checker does not show that the choice
        // is stable. Comparing records by index also pins their order and links.
        const Triangulation second = triangulate(s);
        ASSERT_EQ(first.triangles.size(), second.triangles.size());
        for (std::size_t i = 0; i < first.triangles.size(); ++i) EXPECT_EQ(first.triangles[i], second.triangles[i]);
    }
}

TEST_F(DelaunayPointSets, CallersCentroidsStayUnchanged) {
    std::vector<Point2> c(40);
    for (auto& p : c) p = {uniform(-2, 2), uniform(-2, 2)};
    const std::vector<Point2> copy = c;
    const Triangulation t = triangulate(c);
    ASSERT_EQ(c.size(), copy.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ(c[i].x, copy[i].x);
        EXPECT_EQ(c[i].y, copy[i].y);
        // The working list starts with the centroids in the caller's order.
        EXPECT_EQ(t.points[i].x, copy[i].x);
        EXPECT_EQ(t.points[i].y, copy[i].y);
    }
}

TEST_F(DelaunayPointSets, FramesBeyondTheCentroidLimitAreRejected) {
    std::vector<Point2> c(kMaxCentroids + 1);
    for (auto& p : c) p = {uniform(-2, 2), uniform(-2, 2)};
    Triangulation t;
    // A leftover point shows that rejection clears the list, not merely that it leaves an empty
    // one alone.
    t.points.push_back({1, 1});
    const auto result = triangulateBlobs(c, t.points, t.triangles, kExtent);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::errc::invalid_argument);
    EXPECT_TRUE(t.points.empty());
    EXPECT_TRUE(t.triangles.empty());

    // One centroid fewer is exactly the limit: 248 + 8 = 256 points and 2 * 256 - 2 = 510 records,
    // filling both lists.
    c.pop_back();
    const Triangulation full = triangulate(c);
    EXPECT_EQ(full.points.size(), kMaxTriangulationPoints);
    EXPECT_EQ(full.triangles.size(), kMaxTriangleRecords);
}

}  // namespace
}  // namespace hmd::tracking
