/*
 * Feeds synthetic IMU samples to the detector and checks when it answers and with what. A table
 * walks the limits of window length, mean and scatter; further tests cover a slanted force, the
 * gyro statistics, a knock leaving the window, and a reset. The feeding helper returns only the
 * last sample's answer, so sample counts decide which window is judged.
 */
#include "hmd/tracking/stillness_detector.h"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

using Eigen::Quaternionf;
using Eigen::Vector3f;

ImuSample accel(const Vector3f& a) {
    ImuSample s;
    s.accel = a;
    return s;
}

// Feeds n samples, returning the detector's answer to the last one.
std::optional<Quaternionf> feed(StillnessDetector& d, int n, const std::function<Vector3f(int)>& a) {
    std::optional<Quaternionf> out;
    for (int i = 0; i < n; ++i) out = d.detectStillness(accel(a(i)));
    return out;
}

TEST(StillnessDetector, WindowsOfFourHundredSamples) {
    const float g = 9.80665f;
    struct Case {
        const char* name;
        int count;
        std::function<Vector3f(int)> accel;
        std::optional<Quaternionf> expected;
    };
    // The mean's length must lie between 4.903 and 14.71 m/s²: 4.9 and 14.72 just miss, 4.91 just
    // passes. Alternating ±0.9 about g has variance 0.81, under the bound of 1, while ±1.1 gives
    // 1.21. On its side, Z turns a quarter about Y into X, so w and y are cos 45° = sin 45° =
    // 0.7071.
    const Case cases[] = {
        {"level", 400, [&](int) { return Vector3f(0, 0, g); }, Quaternionf::Identity()},
        {"on its side", 400, [&](int) { return Vector3f(g, 0, 0); },
         Quaternionf(0.70710677f, 0.0f, 0.70710677f, 0.0f)},
        {"399 samples", 399, [&](int) { return Vector3f(0, 0, g); }, std::nullopt},
        {"mean 4.9", 400, [&](int) { return Vector3f(0, 0, 4.9f); }, std::nullopt},
        {"mean 4.91", 400, [&](int) { return Vector3f(0, 0, 4.91f); }, Quaternionf::Identity()},
        {"mean 14.72", 400, [&](int) { return Vector3f(0, 0, 14.72f); }, std::nullopt},
        {"scatter 0.81", 400, [&](int i) { return Vector3f(0, 0, i % 2 ? g + 0.9f : g - 0.9f); },
         Quaternionf::Identity()},
        {"scatter 1.21", 400, [&](int i) { return Vector3f(0, 0, i % 2 ? g + 1.1f : g - 1.1f); }, std::nullopt},
        {"upside down", 400, [&](int) { return Vector3f(0, 0, -g); }, Quaternionf(0, 1, 0, 0)},
    };
    for (const Case& c : cases) {
        StillnessDetector d;
        const auto q = feed(d, c.count, c.accel);
        ASSERT_EQ(q.has_value(), c.expected.has_value()) << c.name;
        if (!q) continue;
        EXPECT_NEAR(q->norm(), 1.0f, 1e-6f) << c.name;
        // Equal rotations: the quaternions agree up to sign.
        EXPECT_NEAR(std::abs(q->dot(*c.expected)), 1.0f, 1e-6f) << c.name << " " << q->coeffs().transpose();
    }
}

TEST(StillnessDetector, TurnsUpIntoTheMeanForce) {
    StillnessDetector d;
    const Vector3f force = Vector3f(1.0f, -2.0f, 9.5f).normalized() * 9.80665f;
    const auto q = feed(d, 400, [&](int) { return force; });
    ASSERT_TRUE(q);
    // Pins the rotation's sense: its inverse would take Z to the force's direction with x and y
    // negated.
    EXPECT_TRUE((*q * Vector3f::UnitZ()).isApprox(force.normalized(), 1e-6f));
}

TEST(StillnessDetector, GivesTheRestsMeanRateAndScatters) {
    // A gyro reading its bias with noise of ±0.002 rad/s, an accelerometer
    // with ±0.03 m/s².
    const Vector3f bias(0.02f, -0.03f, 0.01f);
    StillnessDetector d;
    std::optional<Quaternionf> q;
    // The signs alternate over an even count, so the noise cancels in the means while each sample
    // deviates by its full amplitude: the scatters are 0.002² = 4e-6 and 0.03² = 9e-4.
    for (int i = 0; i < 400; ++i) {
        ImuSample s = accel(Vector3f(0, 0, 9.80665f + (i % 2 ? 0.03f : -0.03f)));
        s.gyro = bias + Vector3f(i % 2 ? 0.002f : -0.002f, 0, 0);
        q = d.detectStillness(s);
    }
    ASSERT_TRUE(q);
    EXPECT_TRUE(d.gyroMean().isApprox(bias, 1e-5f)) << d.gyroMean().transpose();
    EXPECT_NEAR(d.gyroScatter(), 0.002f * 0.002f, 1e-8f);
    EXPECT_NEAR(d.accelScatter(), 0.03f * 0.03f, 1e-5f);
    // A reset forgets the rates too: a new window of other rates gives their mean.
    d.reset();
    for (int i = 0; i < 400; ++i) {
        ImuSample s = accel(Vector3f(0, 0, 9.80665f));
        s.gyro = -bias;
        q = d.detectStillness(s);
    }
    ASSERT_TRUE(q);
    EXPECT_TRUE(d.gyroMean().isApprox(-bias, 1e-5f));
}

TEST(StillnessDetector, WindowSlidesPastAKnock) {
    const Vector3f rest(0, 0, 9.80665f);
    StillnessDetector d;
    EXPECT_FALSE(feed(d, 200, [&](int) { return rest; }));
    // A knock of 40 m/s² adds 4 to the window's variance for as long as it is inside.
    EXPECT_FALSE(d.detectStillness(accel(rest + Vector3f(40, 0, 0))));
    // After 200 + 1 + 399 samples the knock is the oldest of the 400 held and still spoils the
    // variance; the next sample pushes it out.
    EXPECT_FALSE(feed(d, 399, [&](int) { return rest; }));
    EXPECT_EQ(d.size(), 400u);
    EXPECT_TRUE(d.detectStillness(accel(rest)));
    EXPECT_EQ(d.size(), 400u);
}

TEST(StillnessDetector, ResetEmptiesTheWindowAndItsSum) {
    StillnessDetector d;
    // Too few to fill the window, so nothing has slid out before the reset. Left behind, their sum
    // would add 300 · 50 / 400 = 37.5 m/s² to each axis of the later mean.
    feed(d, 300, [](int) { return Vector3f(50, 50, 50); });
    d.reset();
    EXPECT_EQ(d.size(), 0u);
    EXPECT_FALSE(feed(d, 399, [](int) { return Vector3f(0, 0, 9.80665f); }));
    // A stale sum would keep the mean far from gravity.
    EXPECT_TRUE(d.detectStillness(accel(Vector3f(0, 0, 9.80665f))));
}

}  // namespace
}  // namespace hmd::tracking
