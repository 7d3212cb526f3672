/*
 * Tests the identification on synthetic wands whose right answer is known: LED offsets are
 * projected through a pinhole camera, and the pairs that come back are compared with the LED each
 * blob was made from. The first tests check the table of combinations and its cross-ratios, then
 * whole searches and single chain lookups. The later ones take the parts in isolation: the
 * analytic noise propagation against numeric derivatives, the pairwise consistency rules on a
 * longer wand, and the subset search with a made-up consistency relation.
 */
#include "hmd/tracking/led_identification.h"

#include <algorithm>
#include <vector>

#include <Eigen/LU>
#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

constexpr std::array<float, 7> kOffsetsBelowRev3{0.106000006f, 0.1282f, 0.142f, 0.1558f, 0.178f, 0.20199999f,
                                                 0.22600001f};
constexpr std::array<float, 7> kOffsetsRev3{0.106000006f, 0.1282f, 0.1483f, 0.1692f, 0.1843f, 0.20199999f,
                                            0.22600001f};

// Bit i of the mask keeps LED i, and the indices in the tests below count the kept LEDs. 0x7B
// drops bit 2 and leaves six points; 0x6B drops bits 2 and 4 and leaves five.
std::vector<Point2> modelPoints(const std::array<float, 7>& offsets, std::uint32_t mask) {
    std::vector<Point2> model;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (mask >> i & 1u) model.push_back({0.0f, offsets[i]});
    }
    return model;
}

// The pinhole image of the wand's LEDs on the line t + s d.
std::vector<Point2> project(const std::vector<Point2>& model, Eigen::Vector3f t, Eigen::Vector3f d) {
    // With d of unit length, the offsets along the wand stay in the same unit as t.
    d.normalize();
    std::vector<Point2> image;
    for (const Point2& m : model) {
        const Eigen::Vector3f p = t + m.y * d;
        image.push_back({p.x() / p.z(), p.y() / p.z()});
    }
    return image;
}

LedBlobPairList identify(WandLedMatcher& matcher, const std::vector<Point2>& blobs) {
    PointList points;
    TriangleList triangles;
    EXPECT_TRUE(triangulateBlobs(blobs, points, triangles, {3.0f, 3.0f}));
    LedBlobPairList pairs;
    matcher.identifyWandLeds(points, triangles, blobs.size(), pairs);
    return pairs;
}

// Compares the order as stored, so a combination that the constructor reversed is not found under
// its ascending indices.
const CrossRatioEntry* findEntry(const WandLedMatcher& matcher, LedCombination leds) {
    for (const auto& e : matcher.entries()) {
        if (e.leds == leds) return &e;
    }
    return nullptr;
}

TEST(LedIdentification, CombinationsOfTheEarlyWandRevision) {
    const auto model = modelPoints(kOffsetsBelowRev3, 0x7B);
    const WandLedMatcher matcher(model, 1, model.size(), 1);
    struct Row {
        LedCombination stored;
        float cr1, cr2;
    };
    // Reversed combinations are those whose first cross-ratio was the larger.
    const Row rows[] = {
        {{0, 1, 2, 3, 4}, 1.2480f, 1.4043f}, {{0, 1, 2, 3, 5}, 1.2480f, 1.6102f},
        {{5, 4, 2, 1, 0}, 1.1466f, 1.3871f}, {{0, 1, 3, 4, 5}, 1.1114f, 1.5092f},
        {{5, 4, 3, 2, 0}, 1.3162f, 1.5608f}, {{5, 4, 3, 2, 1}, 1.3162f, 1.4043f},
    };
    // Six LEDs with one allowed gap give five combinations starting at LED 0 and one starting at
    // LED 1.
    ASSERT_EQ(matcher.entries().size(), std::size(rows));
    for (const auto& row : rows) {
        const CrossRatioEntry* e = findEntry(matcher, row.stored);
        ASSERT_NE(e, nullptr) << int(row.stored[0]) << int(row.stored[4]);
        EXPECT_NEAR(e->cr1, row.cr1, 1e-4f);
        EXPECT_NEAR(e->cr2, row.cr2, 1e-4f);
    }
}

TEST(LedIdentification, CombinationOfRevision3) {
    const auto model = modelPoints(kOffsetsRev3, 0x6B);
    const WandLedMatcher matcher(model, 1, model.size(), 1);
    // Five lit LEDs allow one combination, whatever the skip budget. Its first cross-ratio is
    // already the smaller, so it is stored unreversed.
    ASSERT_EQ(matcher.entries().size(), 1u);
    EXPECT_EQ(matcher.entries()[0].leds, (LedCombination{0, 1, 2, 3, 4}));
    EXPECT_NEAR(matcher.entries()[0].cr1, 1.1850f, 1e-4f);
    EXPECT_NEAR(matcher.entries()[0].cr2, 1.3067f, 1e-4f);
    // With a body count of zero nothing is enumerated, and building the tree over an empty table
    // must still work.
    EXPECT_TRUE(WandLedMatcher(model, 0, model.size(), 1).entries().empty());
}

TEST(LedIdentification, ProjectedWandIsIdentifiedInLedOrder) {
    const auto model = modelPoints(kOffsetsRev3, 0x6B);
    WandLedMatcher matcher(model, 1, model.size(), 1);
    struct Case {
        Eigen::Vector3f t, d;
    };
    const Case cases[] = {
        {{0.05f, -0.02f, 0.5f}, {0.6f, 0.3f, 0.74f}},
        {{-0.1f, 0.1f, 0.4f}, {-0.2f, 0.9f, 0.3f}},   // seen from above, descending in the image
        {{0.0f, 0.0f, 0.6f}, {0.95f, 0.0f, -0.3f}},  // nearly horizontal, receding
    };
    for (const auto& c : cases) {
        std::vector<Point2> blobs = project(model, c.t, c.d);
        // Reverse the blob order and add stray blobs away from the line.
        std::reverse(blobs.begin(), blobs.end());
        // The strays go after the wand's blobs, so LED i remains at blob index model.size() - 1 -
        // i.
        blobs.push_back({0.9f, -0.8f});
        blobs.push_back({-1.2f, 0.7f});
        blobs.push_back({1.5f, 1.1f});
        const LedBlobPairList pairs = identify(matcher, blobs);
        ASSERT_EQ(pairs.size(), model.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // Exact comparison works because the coordinates are carried through to the pairs
            // without arithmetic. The pairs come in LED order because one five-LED hypothesis,
            // turned to ascending order, supplies them all.
            EXPECT_EQ(pairs[i].modelX, 0.0f);
            EXPECT_EQ(pairs[i].modelY, model[i].y);
            EXPECT_EQ(pairs[i].imageX, blobs[model.size() - 1 - i].x);
            EXPECT_EQ(pairs[i].imageY, blobs[model.size() - 1 - i].y);
        }
    }
}

TEST(LedIdentification, ChainReadEitherWayMatchesTheSameLeds) {
    const auto model = modelPoints(kOffsetsRev3, 0x6B);
    const WandLedMatcher matcher(model, 1, model.size(), 1);
    const auto image = project(model, {0.05f, -0.02f, 0.5f}, {0.6f, 0.3f, 0.74f});
    // The forward reading gives about (1.1850, 1.3067) and the backward one the same values
    // swapped. matchChain then reverses the backward chain, so both must return the blobs as 0 to
    // 4.
    const BlobChain forward{0, 1, 2, 3, 4}, backward{4, 3, 2, 1, 0};
    const auto a = matcher.matchChain(image, forward);
    const auto b = matcher.matchChain(image, backward);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->blobs, b->blobs);
    EXPECT_EQ(a->best, b->best);
    // Projection preserves cross-ratios, so the distance to the right entry is rounding error
    // alone.
    EXPECT_NEAR(a->pBest, 0.0f, 1e-3f);
    // A single entry leaves no second match.
    EXPECT_EQ(a->pSecond, 0.0f);
    EXPECT_EQ(a->second, (LedCombination{0, 0, 0, 0, 0}));
}

TEST(LedIdentification, EarlyRevisionChainsOfSixBlobsAgree) {
    const auto model = modelPoints(kOffsetsBelowRev3, 0x7B);
    WandLedMatcher matcher(model, 1, model.size(), 1);
    const auto image = project(model, {0.02f, 0.03f, 0.45f}, {0.5f, -0.4f, 0.6f});
    const LedBlobPairList pairs = identify(matcher, image);
    ASSERT_EQ(pairs.size(), model.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // Several hypotheses contribute here, so a pair's position does not tell its LED: if 0, 1,
        // 2, 3, 5 is accepted first, LED 4 comes last. The offset, copied unchanged from the
        // model, identifies it.
        const auto led = std::find_if(model.begin(), model.end(), [&](Point2 m) { return m.y == pairs[i].modelY; });
        ASSERT_NE(led, model.end());
        const std::size_t index = static_cast<std::size_t>(led - model.begin());
        EXPECT_EQ(pairs[i].imageX, image[index].x) << "LED " << index;
        EXPECT_EQ(pairs[i].imageY, image[index].y);
    }
    // One hypothesis names five LEDs, so covering all six takes at least two that agree.
    EXPECT_GE(matcher.accepted().size(), 2u);
}

TEST(LedIdentification, InformationMatrixMatchesNumericDerivatives) {
    // The covariance J Jᵀ of the cross-ratio pair, with J by central differences.
    const std::array<Point2, 5> p{{{0.1f, 0.2f}, {0.15f, 0.23f}, {0.22f, 0.27f}, {0.3f, 0.33f}, {0.35f, 0.36f}}};
    Eigen::Matrix<double, 2, 10> j;
    for (int i = 0; i < 10; ++i) {
        auto plus = p, minus = p;
        // The difference quotient magnifies the rounding of the float cross-ratios by 1 / (2h) =
        // 500, so a much smaller step would drown the derivative in noise.
        const float h = 1e-3f;
        // Columns run x0, y0, x1, y1 and so on, the layout of the analytic Jacobian.
        float& up = i % 2 ? plus[i / 2].y : plus[i / 2].x;
        float& down = i % 2 ? minus[i / 2].y : minus[i / 2].x;
        up += h;
        down -= h;
        j.col(i) = (crossRatioPair(plus) - crossRatioPair(minus)).cast<double>() / (2.0 * h);
    }
    const Eigen::Matrix2d numeric = j * j.transpose();
    // With unit variance the inverse of the information matrix is J Jᵀ itself, directly comparable
    // with the numeric product.
    const Eigen::Matrix2f info = crossRatioPairInformation(p, 1.0f);
    const Eigen::Matrix2d analytic = info.cast<double>().inverse();
    EXPECT_LT((analytic - numeric).norm(), 1e-3 * numeric.norm()) << analytic << "\n" << numeric;
}

class HypothesisConsistency : public ::testing::Test {
protected:
    // A ten-LED wand, so that two hypotheses can cover disjoint halves of it.
    void SetUp() override {
        // The gaps repeat as 15, 15 and 9 mm. Uneven spacing makes the cross-ratios differ along
        // the wand, which equal gaps would not.
        for (int i = 0; i < 10; ++i) model.push_back({0.0f, 0.1f + 0.013f * i + 0.002f * (i % 3)});
        image = project(model, {0.05f, -0.02f, 0.5f}, {0.6f, 0.3f, 0.74f});
    }
    bool consistent(LedHypothesis a, LedHypothesis b) const { return hypothesesConsistent(a, b, image, model); }

    std::vector<Point2> model;
    std::vector<Point2> image;
};

// The clashes are caught at different steps. In the second case LED 4 sits on blobs 4 and 5, and
// in the third blob 2 is both LED 2 and LED 3. In the last, each half points the right way, but
// the line from blob 5, which holds LED 0, to blob 4, which holds LED 9, runs backwards.
TEST_F(HypothesisConsistency, Cases) {
    struct Case {
        const char* name;
        LedHypothesis a, b;
        bool expected;
    };
    const LedHypothesis first{{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0};
    const Case cases[] = {
        {"overlapping and agreeing", first, {{2, 3, 4, 5, 6}, {2, 3, 4, 5, 6}, 0}, true},
        {"one LED on two blobs", first, {{2, 3, 5, 6, 7}, {2, 3, 4, 5, 6}, 0}, false},
        {"one blob as two LEDs", first, {{2, 3, 4, 5, 6}, {3, 4, 5, 6, 7}, 0}, false},
        {"disjoint halves in line", first, {{5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}, 0}, true},
        {"order of arguments", {{5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}, 0}, first, true},
        {"halves swapped on the line",
         {{0, 1, 2, 3, 4}, {5, 6, 7, 8, 9}, 0},
         {{5, 6, 7, 8, 9}, {0, 1, 2, 3, 4}, 0},
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(consistent(c.a, c.b), c.expected) << c.name;
}

TEST_F(HypothesisConsistency, DirectionsMoreThanFiveDegreesApartAreInconsistent) {
    // Turn the second half of the image by 6 degrees about blob 0.
    const float angle = 0.10471976f;
    for (std::size_t i = 5; i < image.size(); ++i) {
        const float x = image[i].x - image[0].x, y = image[i].y - image[0].y;
        image[i] = {image[0].x + std::cos(angle) * x - std::sin(angle) * y,
                    image[0].y + std::sin(angle) * x + std::cos(angle) * y};
    }
    EXPECT_FALSE(consistent({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0}, {{5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}, 0}));
}

TEST_F(HypothesisConsistency, WrongSpacingOfTheFarHalfIsInconsistent) {
    // Stretch the far half to twice its length along the line: directions agree,
    // cross-ratios do not.
    for (std::size_t i = 6; i < image.size(); ++i) {
        image[i] = {image[5].x + 2.0f * (image[i].x - image[5].x), image[5].y + 2.0f * (image[i].y - image[5].y)};
    }
    EXPECT_FALSE(consistent({{0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, 0}, {{5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}, 0}));
}

TEST(HypothesisSelection, LargestConsistentSubsetWins) {
    auto hypotheses = [](std::size_t n) {
        std::vector<LedHypothesis> list(n);
        // The first blob index serves as the hypothesis's identity; the LEDs and scores stay at
        // their defaults because the selection works from list order and the predicate alone.
        for (std::size_t i = 0; i < n; ++i) list[i].blobs = {static_cast<std::uint16_t>(i), 0, 0, 0, 0};
        return list;
    };
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<std::pair<int, int>> consistentPairs;
        std::vector<int> expected;
    };
    // Masks are tried from high to low and an equally large one replaces the last, so {0, 1}, mask
    // 3, wins over {2, 3}, mask 12. In the last case the first fourteen yield 0 alone; then 14 is
    // refused, as it agrees with 1 but not with 0, and 15 is added.
    const Case cases[] = {
        {"none", 0, {}, {}},
        {"one", 1, {}, {0}},
        {"all inconsistent", 14, {}, {0}},
        {"a later trio beats the best single", 6, {{1, 3}, {3, 5}, {1, 5}, {0, 2}}, {1, 3, 5}},
        {"equal sizes: the lower indices", 4, {{2, 3}, {0, 1}}, {0, 1}},
        {"beyond fourteen, consistent with the accepted", 16, {{0, 15}, {1, 14}}, {0, 15}},
    };
    for (const auto& c : cases) {
        const auto list = hypotheses(c.count);
        AcceptedHypothesisList accepted;
        // A leftover entry shows that the call empties the list first, even when there are no
        // hypotheses.
        accepted.push_back({});
        acceptConsistentHypotheses(
            list,
            [&](const LedHypothesis& a, const LedHypothesis& b) {
                const int i = a.blobs[0], j = b.blobs[0];
                return std::find_if(c.consistentPairs.begin(), c.consistentPairs.end(), [&](auto p) {
                           // The selection passes the higher index first while the table lists the
                           // lower first, so both orders have to be accepted.
                           return (p.first == i && p.second == j) || (p.first == j && p.second == i);
                       }) != c.consistentPairs.end();
            },
            accepted);
        std::vector<int> got;
        for (const auto& a : accepted) got.push_back(a.blobs[0]);
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace hmd::tracking
