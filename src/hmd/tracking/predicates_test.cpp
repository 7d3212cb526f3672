#include "hmd/tracking/predicates.h"

#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

// Every float used here is an integer multiple of 2^-27 below 4 in magnitude, so
// the determinants are exact in 128-bit integers: differences stay below 2^30,
// the in-circle terms below 2^122.
using Int = __int128;
constexpr int kScaleBits = 27;

bool representable(float v) {
    const double s = std::ldexp(static_cast<double>(v), kScaleBits);
    return std::fabs(v) < 4.0f && s == std::trunc(s);
}

Int fixed(float v) { return static_cast<Int>(static_cast<long long>(std::ldexp(static_cast<double>(v), kScaleBits))); }

int sign(Int v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

int exactOrient(Point2 a, Point2 b, Point2 c) {
    const Int acx = fixed(a.x) - fixed(c.x), bcx = fixed(b.x) - fixed(c.x);
    const Int acy = fixed(a.y) - fixed(c.y), bcy = fixed(b.y) - fixed(c.y);
    return sign(acx * bcy - acy * bcx);
}

int exactIncircle(Point2 a, Point2 b, Point2 c, Point2 d) {
    const Int adx = fixed(a.x) - fixed(d.x), ady = fixed(a.y) - fixed(d.y);
    const Int bdx = fixed(b.x) - fixed(d.x), bdy = fixed(b.y) - fixed(d.y);
    const Int cdx = fixed(c.x) - fixed(d.x), cdy = fixed(c.y) - fixed(d.y);
    const Int alift = adx * adx + ady * ady, blift = bdx * bdx + bdy * bdy, clift = cdx * cdx + cdy * cdy;
    return sign(alift * (bdx * cdy - cdx * bdy) + blift * (cdx * ady - adx * cdy) + clift * (adx * bdy - bdx * ady));
}

float nudge(float v, int ulps) {
    for (; ulps > 0; --ulps) v = std::nextafter(v, 8.0f);
    for (; ulps < 0; ++ulps) v = std::nextafter(v, -8.0f);
    return v;
}

TEST(Predicates, OrientationExamples) {
    struct Case {
        Point2 a, b, c;
        int expected;
    };
    const Case cases[] = {
        {{0, 0}, {1, 0}, {0, 1}, 1},
        {{0, 0}, {0, 1}, {1, 0}, -1},
        {{0, 0}, {1, 1}, {2, 2}, 0},
        // The plain single-precision formula gives 0; the exact value is about -1.1e-8.
        {{0.1f, 0.7f}, {0.2f, 1.4f}, {0.3f, 2.1f}, -1},
        {{0.5f, 0.25f}, {0.5f, 0.25f}, {0.5f, 0.25f}, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orient2d(c.a, c.b, c.c), c.expected) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
    }
}

TEST(Predicates, IncircleExamples) {
    struct Case {
        Point2 d;
        int expected;
    };
    const Case cases[] = {{{0.5f, 0.5f}, 1}, {{1, 1}, 0}, {{2, 2}, -1}};
    for (const auto& c : cases) {
        EXPECT_EQ(incircle({0, 0}, {1, 0}, {0, 1}, c.d), c.expected) << c.d.x << "," << c.d.y;
        // Clockwise order flips the sign.
        EXPECT_EQ(incircle({0, 0}, {0, 1}, {1, 0}, c.d), -c.expected);
    }
    const Point2 p{0.3f, -1.7f};
    EXPECT_EQ(incircle(p, p, p, p), 0);
}

TEST(Predicates, IndexFormsReadThePointList) {
    const std::vector<Point2> points{{0, 0}, {1, 0}, {0, 1}, {0.5f, 0.5f}};
    EXPECT_EQ(orient2d(points, 0, 1, 2), 1);
    EXPECT_EQ(orient2d(points, 0, 2, 1), -1);
    EXPECT_EQ(incircle(points, 0, 1, 2, 3), 1);
}

// Near-degenerate inputs, where the plain formulas fail and every adaptive stage
// is reached; each sign is checked against exact integer arithmetic.
class PredicatesAgainstExact : public ::testing::Test {
protected:
    std::mt19937 rng{20261215};

    // Any float; those too small for the test's fixed scale are skipped.
    float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    int ulps() { return std::uniform_int_distribution<int>(-3, 3)(rng); }

    void checkOrient(Point2 a, Point2 b, Point2 c) {
        if (!representable(a.x) || !representable(a.y) || !representable(b.x) || !representable(b.y) ||
            !representable(c.x) || !representable(c.y)) {
            return;
        }
        ++checked;
        const int expected = exactOrient(a, b, c);
        ASSERT_EQ(orient2d(a, b, c), expected)
            << std::hexfloat << a.x << "," << a.y << " " << b.x << "," << b.y << " " << c.x << "," << c.y;
        // Every permutation must agree with the parity of the permutation.
        ASSERT_EQ(orient2d(b, c, a), expected);
        ASSERT_EQ(orient2d(b, a, c), -expected);
        if (expected == 0) ++zeros;
    }

    void checkIncircle(Point2 a, Point2 b, Point2 c, Point2 d) {
        for (const Point2 p : {a, b, c, d}) {
            if (!representable(p.x) || !representable(p.y)) return;
        }
        ++checked;
        const int expected = exactIncircle(a, b, c, d);
        ASSERT_EQ(incircle(a, b, c, d), expected)
            << std::hexfloat << a.x << "," << a.y << " " << b.x << "," << b.y << " " << c.x << "," << c.y << " "
            << d.x << "," << d.y;
        ASSERT_EQ(incircle(b, a, c, d), -expected);
        if (expected == 0) ++zeros;
    }

    int checked = 0;
    int zeros = 0;
};

TEST_F(PredicatesAgainstExact, OrientationOnUlpGridNearALine) {
    // The points one ulp apart around (0.5, 0.5) against the exact line y = x.
    const float u = std::ldexp(1.0f, -24);
    for (int i = 0; i < 48; ++i) {
        for (int j = 0; j < 48; ++j) {
            checkOrient({0.5f + i * u, 0.5f + j * u}, {2.0f, 2.0f}, {3.5f, 3.5f});
            checkOrient({0.5f + i * u, 0.5f + j * u}, {1.25f, 1.75f}, {0.125f, 0.3125f});
        }
    }
    EXPECT_GT(zeros, 0);
}

TEST_F(PredicatesAgainstExact, OrientationOfRandomNearlyCollinearTriples) {
    for (int n = 0; n < 20000; ++n) {
        const Point2 a{uniform(-2, 2), uniform(-2, 2)};
        const Point2 b{uniform(-2, 2), uniform(-2, 2)};
        const float t = uniform(-0.5f, 1.5f);
        const Point2 c{nudge(a.x + t * (b.x - a.x), ulps()), nudge(a.y + t * (b.y - a.y), ulps())};
        checkOrient(a, b, c);
    }
    EXPECT_GT(checked, 15000);
}

TEST_F(PredicatesAgainstExact, IncircleOfNearlyCocircularRectangles) {
    // The corners of any axis-aligned rectangle are exactly cocircular; moving one
    // by a few ulps makes the exact sign depend on the last bits.
    for (int n = 0; n < 20000; ++n) {
        const float x0 = uniform(-3, 3), x1 = uniform(-3, 3), y0 = uniform(-3, 3), y1 = uniform(-3, 3);
        const Point2 d{nudge(x0, ulps()), nudge(y1, ulps())};
        checkIncircle({x0, y0}, {x1, y0}, {x1, y1}, d);
    }
    EXPECT_GT(checked, 15000);
    EXPECT_GT(zeros, 0);
}

TEST_F(PredicatesAgainstExact, IncircleOnUlpGridAroundACircle) {
    // Irrational-looking radii: rounding puts the three points off the circle
    // the fourth is tested against, so only exact arithmetic gets these right.
    for (int n = 0; n < 300; ++n) {
        const float cx = uniform(-1, 1), cy = uniform(-1, 1), r = uniform(0.1f, 2.0f);
        Point2 p[4];
        for (auto& q : p) {
            const float angle = std::uniform_real_distribution<float>(0, 6.2831853f)(rng);
            q = {cx + r * std::cos(angle), cy + r * std::sin(angle)};
        }
        for (int i = -2; i <= 2; ++i) {
            for (int j = -2; j <= 2; ++j) {
                checkIncircle(p[0], p[1], p[2], {nudge(p[3].x, i), nudge(p[3].y, j)});
            }
        }
    }
    EXPECT_GT(checked, 6000);
}

}  // namespace
}  // namespace hmd::tracking
