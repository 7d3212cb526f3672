/*
 * Checks the strapdown integration against motions whose result is known in closed form:
 * fixed-axis turns, constant and linear forces, rest, and a spin about the vertical. The early
 * tests call the increment functions directly; the later ones feed sample pairs through
 * integrateImu and inspect the state it updates. Exact comparisons are kept for cases where no
 * rounding can enter, while the others use tolerances sized for float arithmetic. The last test
 * also swaps the process's logger to read the refusal message.
 */
#include "hmd/tracking/imu_utils.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logg/log.h"

namespace hmd::tracking {
namespace {

using Eigen::Quaternionf;
using Eigen::Vector3f;

// The exact negative of kStandardGravity, so that at rest in a level attitude the two terms cancel
// in applyImuIncrement.
const Vector3f kRestingForce(0.0f, 0.0f, 9.80665f);

ImuSample sample(std::int64_t t, const Vector3f& gyro, const Vector3f& accel) {
    ImuSample s;
    s.gyro = gyro;
    s.accel = accel;
    s.timestampNs = t;
    return s;
}

// The same rotation, whichever sign the quaternion carries.
float rotationDistance(const Quaternionf& a, const Quaternionf& b) { return std::abs(a.angularDistance(b)); }

TEST(ImuIntegration, RotationIncrementMatchesClosedForm) {
    struct Case {
        Vector3f omega;
        float h;
    };
    // The largest turn here is 10 rad/s · 0.01 s = 0.1 rad, small enough for the error of a single
    // Runge-Kutta step to stay far below the tolerance.
    const Case cases[] = {
        {{0.0f, 0.0f, 1.0f}, 0.01f},
        {{0.3f, -2.0f, 1.5f}, 0.001f},
        {{-4.0f, 6.0f, 2.0f}, 0.005f},
        {{10.0f, 0.0f, 0.0f}, 0.01f},
    };
    for (const Case& c : cases) {
        const Quaternionf dq = rk4RotationIncrement(c.omega, c.omega, c.h);
        const Quaternionf exact(Eigen::AngleAxisf(c.omega.norm() * c.h, c.omega.normalized()));
        EXPECT_NEAR(dq.norm(), 1.0f, 1e-6f);
        EXPECT_LT(rotationDistance(dq, exact), 2e-6f) << c.omega.transpose() << " h=" << c.h;
    }
    // Pins the component order and the sign as well as the angle: a turn of 0.01 rad about z has
    // the half angle 0.005, so z = sin 0.005 ≈ 0.00499998 and w = cos 0.005 ≈ 0.9999875.
    const Quaternionf z = rk4RotationIncrement({0, 0, 1}, {0, 0, 1}, 0.01f);
    EXPECT_NEAR(z.x(), 0.0f, 1e-9f);
    EXPECT_NEAR(z.y(), 0.0f, 1e-9f);
    EXPECT_NEAR(z.z(), 0.00499998f, 1e-8f);
    EXPECT_NEAR(z.w(), 0.9999875f, 1e-7f);
}

TEST(ImuIntegration, ZeroRateGivesExactIdentity) {
    const Quaternionf dq = rk4RotationIncrement(Vector3f::Zero(), Vector3f::Zero(), 0.01f);
    EXPECT_EQ(dq.coeffs(), Quaternionf::Identity().coeffs());
}

TEST(ImuIntegration, LinearlyChangingRateAboutOneAxisAddsTheMeanAngle) {
    // About a fixed axis the rotation angle is the integral of the rate.
    const Quaternionf dq = rk4RotationIncrement({0, 1.0f, 0}, {0, 3.0f, 0}, 0.01f);
    // The rate runs from 1 to 3 rad/s, so its mean of 2 over 0.01 s gives 0.02 rad.
    const Quaternionf exact(Eigen::AngleAxisf(0.02f, Vector3f::UnitY()));
    EXPECT_LT(rotationDistance(dq, exact), 1e-6f);
}

TEST(ImuIntegration, ConstantForceWithoutRotation) {
    const Vector3f a(1.0f, -2.0f, 3.0f);
    const ImuIncrement inc = preintegrateImu(Vector3f::Zero(), Vector3f::Zero(), a, a, 0.01f);
    // From rest, dv = a · dt and dp = ½ · a · dt², where ½ · 0.01² = 5e-5. Gravity is absent
    // because the increment covers the specific force alone.
    EXPECT_TRUE(inc.dv.isApprox(a * 0.01f, 1e-6f)) << inc.dv.transpose();
    EXPECT_TRUE(inc.dp.isApprox(a * 5e-5f, 1e-6f)) << inc.dp.transpose();

    // One strapdown step of 1,000,000 ns from rest adds a·dt and ½·a·dt² plus
    // the gravity terms.
    TrackerState state;
    ASSERT_TRUE(integrateImu(sample(5'000'000, Vector3f::Zero(), a), sample(6'000'000, Vector3f::Zero(), a), state));
    const Vector3f dv = (a + kStandardGravity) * 0.001f;
    const Vector3f dp = (a + kStandardGravity) * 5e-7f;
    EXPECT_TRUE(state.velocity.isApprox(dv, 1e-5f)) << state.velocity.transpose();
    EXPECT_TRUE(state.position.isApprox(dp, 1e-5f)) << state.position.transpose();
    EXPECT_EQ(state.orientation.coeffs(), Quaternionf::Identity().coeffs());
}

TEST(ImuIntegration, LinearForceIsIntegratedExactly) {
    // Simpson's rule is exact for a force that changes linearly over the step.
    const Vector3f a0(1.0f, 0.0f, -1.0f), a1(3.0f, 2.0f, 1.0f);
    const float dt = 0.02f;
    const ImuIncrement inc = preintegrateImu(Vector3f::Zero(), Vector3f::Zero(), a0, a1, dt);
    EXPECT_TRUE(inc.dv.isApprox(0.5f * (a0 + a1) * dt, 1e-6f));
    // Integrating a0 + (a1 − a0) · s/dt twice gives (a0/2 + (a1 − a0)/6) · dt², which is (a0/3 +
    // a1/6) · dt². For x that is (1/3 + 3/6) · 0.0004 ≈ 3.33e-4.
    EXPECT_TRUE(inc.dp.isApprox((a0 / 3.0f + a1 / 6.0f) * dt * dt, 1e-6f));
}

TEST(ImuIntegration, RestingLevelWandStaysPut) {
    TrackerState state;
    ImuSample s0 = sample(0, Vector3f::Zero(), kRestingForce);
    // Two seconds at 1 kHz; a one-ulp imbalance per step grows quadratically in p.
    for (int i = 1; i <= 2000; ++i) {
        const ImuSample s1 = sample(i * 1'000'000LL, Vector3f::Zero(), kRestingForce);
        ASSERT_TRUE(integrateImu(s0, s1, state));
        // Each sample ends one step and starts the next, so the steps cover the two seconds
        // without gaps.
        s0 = s1;
    }
    EXPECT_LT(state.velocity.norm(), 1e-5f);
    EXPECT_LT(state.position.norm(), 1e-5f);
}

TEST(ImuIntegration, ConstantRateAboutGravityFollowsClosedForm) {
    // Spinning about the vertical keeps the resting force vertical, so the
    // orientation alone changes: by the inverse of the body rotation.
    const Vector3f omega(0.0f, 0.0f, 2.0f);
    TrackerState state;
    state.orientation = Quaternionf(Eigen::AngleAxisf(0.3f, Vector3f(1, 2, 0).normalized()));
    const Quaternionf start = state.orientation;
    // The orientation turns world vectors into the IMU frame, so this is what a tilted IMU
    // measures at rest. The rate is turned the same way and stays parallel to the force; dq
    // therefore leaves the force unchanged, and gravity keeps cancelling throughout the spin.
    const Vector3f forceInImu = state.orientation * kRestingForce;
    const Vector3f omegaImu = state.orientation * omega;
    ImuSample s0 = sample(0, omegaImu, forceInImu);
    const int steps = 1000;
    for (int i = 1; i <= steps; ++i) {
        // The rate and the force stay the same in the spinning IMU frame.
        const ImuSample s1 = sample(i * 1'000'000LL, omegaImu, forceInImu);
        ASSERT_TRUE(integrateImu(s0, s1, state));
        s0 = s1;
    }
    // 1000 steps of 1 ms make one second, hence the factor 1.0 and a turn of 2 rad. The inverse
    // multiplies from the left, as in applyImuIncrement.
    const Quaternionf bodyTurn(Eigen::AngleAxisf(omegaImu.norm() * 1.0f, omegaImu.normalized()));
    EXPECT_LT(rotationDistance(state.orientation, bodyTurn.inverse() * start), 1e-4f);
    EXPECT_LT(state.velocity.norm(), 1e-4f);
    EXPECT_LT(state.position.norm(), 1e-4f);
}

TEST(ImuIntegration, BiasesAreRemovedFromBothSamples) {
    TrackerState state;
    state.gyroBias = Vector3f(0.1f, -0.2f, 0.3f);
    state.accelBias = Vector3f(0.5f, 0.5f, -0.5f);
    // The gyro reads exactly its bias, so the corrected rate is zero and the orientation can be
    // compared bit for bit. The force keeps a rounding residue and gets a tolerance.
    const ImuSample s0 = sample(0, state.gyroBias, kRestingForce + state.accelBias);
    const ImuSample s1 = sample(10'000'000, state.gyroBias, kRestingForce + state.accelBias);
    ASSERT_TRUE(integrateImu(s0, s1, state));
    EXPECT_LT(state.velocity.norm(), 1e-6f);
    EXPECT_EQ(state.orientation.coeffs(), Quaternionf::Identity().coeffs());
}

TEST(ImuIntegration, ReversedSamplesIntegrateBackwards) {
    TrackerState state;
    state.velocity = Vector3f(0.2f, 0.1f, 0.0f);
    const ImuSample s0 = sample(0, Vector3f(0.5f, 0.2f, -1.0f), Vector3f(1.0f, 0.0f, 9.0f));
    const ImuSample s1 = sample(2'000'000, Vector3f(0.5f, 0.2f, -1.0f), Vector3f(1.0f, 0.0f, 9.0f));
    const TrackerState before = state;
    ASSERT_TRUE(integrateImu(s0, s1, state));
    // With the samples swapped, dt is −0.002 s and the step starts from the attitude the first one
    // reached. Rotation, force and gravity terms then undo those of the forward step, up to
    // rounding.
    ASSERT_TRUE(integrateImu(s1, s0, state));
    EXPECT_LT(rotationDistance(state.orientation, before.orientation), 1e-6f);
    EXPECT_TRUE(state.velocity.isApprox(before.velocity, 1e-5f)) << state.velocity.transpose();
    // The expected position is zero, where isApprox, being relative, would be of no use; the norm
    // is bounded instead.
    EXPECT_LT(state.position.norm(), 1e-7f);
}

// Copies each message into a string, so the test can read the lines after the logging call has
// returned.
class CapturingLog : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override { lines.emplace_back(message); }
    std::vector<std::string> lines;
};

TEST(ImuIntegration, EqualTimeStampsAreRefusedAndChangeNothing) {
    CapturingLog capture;
    logg::setLogger(logg::unowned(capture));
    TrackerState state;
    state.velocity = Vector3f(1, 2, 3);
    state.position = Vector3f(4, 5, 6);
    const ImuSample s = sample(42, Vector3f(1, 0, 0), Vector3f(0, 0, 20));
    const core::Result<> r = integrateImu(s, s, state);
    // Detached before the first ASSERT, which leaves the test on failure: the logger must not keep
    // pointing at the local capture once it is destroyed.
    logg::setLogger(nullptr);

    ASSERT_FALSE(r);
    EXPECT_EQ(&r.error().category(), &logg::internalErrorCategory());
    // Exact equality holds because integrateImu returns before it writes to the state.
    EXPECT_EQ(state.velocity, Vector3f(1, 2, 3));
    EXPECT_EQ(state.position, Vector3f(4, 5, 6));
    EXPECT_EQ(state.orientation.coeffs(), Quaternionf::Identity().coeffs());
    // The refusal must log once, and the line must carry both the source location and the reason.
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("hmd/tracking/imu_utils"), std::string::npos) << capture.lines[0];
    EXPECT_NE(capture.lines[0].find("IMU samples have the same timestamp"), std::string::npos) << capture.lines[0];
}

}  // namespace
}  // namespace hmd::tracking
