/*
 * Projects known lines without noise and expects solve() to return them, then checks the error
 * paths and the texts of the error category.
 */
#include "hmd/tracking/sqpnp.h"

#include <vector>

#include <gtest/gtest.h>

namespace hmd::tracking::sqpnp {
namespace {

// Ascending, as solve() expects; the first entry is also the one used for the front test below.
const std::vector<float> kOffsets{0.106000006f, 0.1282f, 0.1692f, 0.20199999f, 0.22600001f};

// Dividing by z loses the common sign of t and d: (t, d) and (-t, -d) give the same image. The
// recovery test can still compare signed vectors, because solve() keeps only the line in front.
std::vector<Correspondence> project(const Eigen::Vector3f& t, const Eigen::Vector3f& d, const std::vector<float>& s) {
    std::vector<Correspondence> c;
    for (const float offset : s) {
        const Eigen::Vector3f p = t + offset * d;
        c.push_back({p.x() / p.z(), p.y() / p.z(), offset});
    }
    return c;
}

TEST(Sqpnp, RecoversTheLineFromItsImage) {
    struct Case {
        Eigen::Vector3f t, d;
        std::size_t count;
    };
    const Case cases[] = {
        {{0.05f, -0.02f, 0.5f}, {0.6f, 0.3f, 0.74f}, 5},
        {{-0.2f, 0.1f, 0.35f}, {0.1f, -0.9f, 0.2f}, 5},
        {{0.0f, 0.0f, 0.8f}, {0.7f, 0.0f, -0.7f}, 5},  // receding towards the camera
        {{0.1f, 0.1f, 0.4f}, {-0.5f, 0.5f, 0.5f}, 4},  // four are enough
    };
    for (const auto& c : cases) {
        // solve() returns a unit direction, so the hand-written one must be scaled before it is
        // projected; otherwise the offsets would stretch.
        const Eigen::Vector3f d = c.d.normalized();
        const std::vector<float> offsets(kOffsets.begin(), kOffsets.begin() + static_cast<long>(c.count));
        const auto result = solve(project(c.t, d, offsets));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_LT((result->d - d).norm(), 1e-3f) << result->d.transpose();
        EXPECT_LT((result->t - c.t).norm(), 1e-3f) << result->t.transpose();
        // Exact projections leave only rounding in the cost.
        EXPECT_LT(result->cost, 1e-6f);
        EXPECT_NEAR(result->d.norm(), 1.0f, 1e-5f);
        EXPECT_GE(result->iterations, 1u);
        EXPECT_LE(result->iterations, 15u);
        // -d gives -t, which puts the LEDs behind the camera.
        EXPECT_GT((result->t + offsets.front() * result->d).z(), 0.0f);
    }
}

TEST(Sqpnp, DegenerateAndShortInputs) {
    // Exact binary fractions, so that the sums are exactly singular.
    const std::vector<Correspondence> samePoint{{0.5f, 0.25f, 0.106f}, {0.5f, 0.25f, 0.13f}, {0.5f, 0.25f, 0.17f},
                                                {0.5f, 0.25f, 0.2f}};
    // Four different offsets on one image point: the count passes, and the zero determinant is
    // what fails.
    const auto degenerate = solve(samePoint);
    ASSERT_FALSE(degenerate);
    EXPECT_EQ(degenerate.error(), Error::DegenerateInput);
    EXPECT_EQ(degenerate.error().message(), "degenerate input");

    // These three points are degenerate as well, but the count is checked first, so the generic
    // error wins.
    const auto tooFew = solve(std::vector<Correspondence>(samePoint.begin(), samePoint.begin() + 3));
    ASSERT_FALSE(tooFew);
    EXPECT_EQ(tooFew.error(), std::errc::invalid_argument);
}

TEST(Sqpnp, ErrorCategory) {
    EXPECT_STREQ(errorCategory().name(), "sqpnp");
    // The conversion from the enum goes through is_error_code_enum and make_error_code().
    EXPECT_EQ(std::error_code(Error::NoSolutionsFound).message(), "no solutions found");
    // 3 is one past the last code in the table, which brings up the fallback text.
    EXPECT_EQ(std::error_code(3, errorCategory()).message(), "unknown sqpnp error code");
}

}  // namespace
}  // namespace hmd::tracking::sqpnp
