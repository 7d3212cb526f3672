/*
 * Checks the buffering and the replay with synthetic samples whose integrals are known by hand.
 * The cases cover the time limit on new samples, a full queue, resets between, after and exactly
 * on samples, and the change from the IMU's state to the LED model's pose.
 */
#include "hmd/tracking/run_ahead.h"

#include <gtest/gtest.h>

namespace hmd::tracking {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kT = 5'000 * kMs;

ImuSample sample(std::int64_t t, float gyroX, float accelZ = 9.80665f) {
    return {Eigen::Vector3f(gyroX, 0, 0), Eigen::Vector3f(0, 0, accelZ), t};
}

TEST(RunAhead, AdvanceAcceptsSamplesFromTheStateTimeOn) {
    RunAhead r;
    ASSERT_TRUE(r.reset(TrackerState{}, kT).hasValue());
    // One nanosecond too old is a success without effect, not an error.
    EXPECT_TRUE(r.advance(sample(kT - 1, 0)).hasValue());
    EXPECT_TRUE(r.samples().empty());
    EXPECT_TRUE(r.advance(sample(kT, 0)).hasValue());
    EXPECT_EQ(r.samples().size(), 1u);
    // A repeated time stamp leaves an interval of zero length, which fails before the sample is
    // stored.
    EXPECT_FALSE(r.advance(sample(kT, 0)).hasValue());
    EXPECT_EQ(r.samples().size(), 1u);
}

// The 129 samples span 128 intervals of 1 ms. The last one pushes out the first, but the state
// already holds that interval, so the speed is 0.128 m/s and not 0.127.
TEST(RunAhead, FullQueueDropsTheOldestButKeepsItsIntegration) {
    RunAhead r;
    ASSERT_TRUE(r.reset(TrackerState{}, kT).hasValue());
    // A constant 1 m/s² upward gives v = t after t seconds.
    for (std::int64_t i = 0; i <= 128; ++i) ASSERT_TRUE(r.advance(sample(kT + i * kMs, 0, 10.80665f)).hasValue());
    EXPECT_EQ(r.samples().size(), RunAhead::kCapacity);
    EXPECT_EQ(r.samples().front().timestampNs, kT + kMs);
    EXPECT_NEAR(r.state().velocity.z(), 0.128f, 1e-4f);
}

TEST(RunAhead, ResetInterpolatesAtTheStateTimeAndReplays) {
    RunAhead r;
    // Before the first reset the state time is 0, so these are all buffered. Each rate equals its
    // offset in ms, which makes the turn after the reset easy to sum: 0.5 mrad up to 1 ms, then 4
    // mrad up to 3 ms.
    for (std::int64_t dt : {-3, -1, 1, 3}) ASSERT_TRUE(r.advance(sample(kT + dt * kMs, static_cast<float>(dt))).hasValue());
    ASSERT_TRUE(r.reset(TrackerState{}, kT).hasValue());
    ASSERT_EQ(r.samples().size(), 3u);
    EXPECT_EQ(r.samples()[0].timestampNs, kT);
    EXPECT_FLOAT_EQ(r.samples()[0].gyro.x(), 0.0f);  // the average of -1 and 1
    EXPECT_EQ(r.samples()[1].timestampNs, kT + kMs);
    // Replayed from 0 rad/s at t to 3 rad/s at t + 3 ms: a turn of about 4.5 mrad.
    EXPECT_NEAR(Eigen::AngleAxisf(r.state().orientation).angle(), 0.0045f, 2e-5f);
    EXPECT_EQ(r.stateTimeNs(), kT);
    EXPECT_EQ(r.newestSampleTimeNs(), kT + 3 * kMs);
}

// The last old sample has no successor to interpolate with, so it is dropped too and the newest
// time falls back to the state's.
TEST(RunAhead, ResetPastEverySampleEmptiesTheQueue) {
    RunAhead r;
    for (std::int64_t dt : {-3, -2}) ASSERT_TRUE(r.advance(sample(kT + dt * kMs, 1.0f)).hasValue());
    TrackerState s;
    s.position = {1, 2, 3};
    ASSERT_TRUE(r.reset(s, kT).hasValue());
    EXPECT_TRUE(r.samples().empty());
    EXPECT_EQ(r.state().position, s.position);
    EXPECT_EQ(r.newestSampleTimeNs(), kT);
}

TEST(RunAhead, ResetAtTheOldestSampleInterpolatesNothing) {
    RunAhead r;
    for (std::int64_t dt : {0, 1}) ASSERT_TRUE(r.advance(sample(kT + dt * kMs, 2.0f)).hasValue());
    ASSERT_TRUE(r.reset(TrackerState{}, kT).hasValue());
    ASSERT_EQ(r.samples().size(), 2u);
    EXPECT_FLOAT_EQ(r.samples()[0].gyro.x(), 2.0f);
}

TEST(RunAhead, PoseIsTheLedModelFrame) {
    TrackerState s;
    s.position = {0.1f, 0.2f, 0.3f};
    s.extrinsicOffset = {0, 0, 0.05f};
    const WandPose pose = poseFromState(s);
    // The offset comes off along z: 0.3 - 0.05 = 0.25.
    EXPECT_TRUE(pose.position.isApprox(Eigen::Vector3f(0.1f, 0.2f, 0.25f)));
    s.extrinsicRotation = kWandImuRotation;
    EXPECT_TRUE(poseFromState(s).orientation.isApprox(kWandImuRotation));
}

}  // namespace
}  // namespace hmd::tracking
