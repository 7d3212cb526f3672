#include "sim/wand/imu.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "hmd/tracking/imu_utils.h"

namespace sim::wand {
namespace {

using Eigen::Vector3d;
namespace tracking = hmd::tracking;

constexpr double kG = 9.80665;

MotionConfig stillAt(const Eigen::Quaterniond& wandToWorld) {
    MotionConfig c;
    c.motionStartNs = std::numeric_limits<std::int64_t>::max();
    c.restPosition = Vector3d(0.0, 0.5, 0.0);
    c.restOrientation = wandToWorld.conjugate();
    return c;
}

ImuConfig clean(bool quantise) {
    ImuConfig c;
    c.quantise = quantise;
    return c;
}

struct StillCase {
    const char* name;
    Eigen::Quaterniond wandToWorld;
    float accelScale;
    Vector3d accel;                      // m/s², IMU frame
    std::array<std::int16_t, 3> counts;  // raw accelerometer
};

// A still wand's accelerometer reads the upward specific force of gravity, seen
// through the IMU's mount: the IMU's y axis runs along the wand, its z axis out
// of the wand's -y side.
TEST(ImuSimulator, StillWandReadsGravityThroughTheMount) {
    const StillCase cases[] = {
        {"upright 16 g", Eigen::Quaterniond::Identity(), tracking::kAccelScale16g, {0, kG, 0}, {0, 2048, 0}},
        {"upright 4 g", Eigen::Quaterniond::Identity(), tracking::kAccelScale4g, {0, kG, 0}, {0, 8192, 0}},
        // Pointing along world +x: up is the wand frame's -x, which is the IMU's -x.
        {"lying along x",
         Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi / 2, Vector3d::UnitY())),
         tracking::kAccelScale16g,
         {-kG, 0, 0},
         {-2048, 0, 0}},
        // Pointing down: up is the wand frame's -z, the IMU's -y.
        {"upside down",
         Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi, Vector3d::UnitX())),
         tracking::kAccelScale16g,
         {0, -kG, 0},
         {0, -2048, 0}},
        // Pointing along world +y with its -y side up: up is the wand frame's
        // -y, the IMU's +z.
        {"lying along y",
         Eigen::Quaterniond(Eigen::AngleAxisd(-std::numbers::pi / 2, Vector3d::UnitX())),
         tracking::kAccelScale16g,
         {0, 0, kG},
         {0, 0, 2048}},
    };
    for (const StillCase& c : cases) {
        SCOPED_TRACE(c.name);
        ImuSimulator imu(MotionModel(stillAt(c.wandToWorld)), clean(true), ImuScales{tracking::kGyroScale, c.accelScale});
        const SimulatedImuSample s = imu.next();
        EXPECT_LT((s.accel - c.accel).norm(), 1e-6);
        EXPECT_LT(s.gyro.norm(), 1e-12);
        EXPECT_EQ(s.rawAccel, c.counts);
        EXPECT_EQ(s.rawGyro, (std::array<std::int16_t, 3>{0, 0, 0}));
        // What the tracker is given is the counts times the scale, in single
        // precision.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(s.sample.accel[k], static_cast<float>(c.counts[k]) * c.accelScale);
    }
}

// Dead reckoning from clean samples with the tracker's conventions (the gyro is
// the body rate, q <- dq^-1 q; the accelerometer reads R(q)(a - g)) follows the
// true IMU: the samples are consistent with the motion, signs and mount
// included.
TEST(ImuSimulator, DeadReckoningFollowsTheTruth) {
    MotionConfig moving = defaultPath(0.1, 0.3);
    moving.motionStartNs = 1'000'000'000;
    const MotionModel motion(moving);
    ImuConfig config = clean(false);
    config.firstSampleNs = 1'500'000'000;
    ImuSimulator imu(motion, config);

    SimulatedImuSample s0 = imu.next();
    const ImuMotion start = imuMotion(motion.at(s0.timestampNs), config.mount);
    Eigen::Quaterniond q = start.orientation;
    Vector3d p = start.position, v = start.velocity;
    for (int i = 0; i < 3000; ++i) {
        const SimulatedImuSample s1 = imu.next();
        const double dt = static_cast<double>(s1.timestampNs - s0.timestampNs) * 1e-9;
        const Vector3d w = 0.5 * (s0.gyro + s1.gyro);
        const Eigen::Quaterniond dq(Eigen::AngleAxisd(w.norm() * dt, w.normalized()));
        const Eigen::Quaterniond q1 = (dq.conjugate() * q).normalized();
        const Vector3d a = 0.5 * (q.conjugate() * s0.accel + q1.conjugate() * s1.accel) + kGravity;
        p += v * dt + 0.5 * a * dt * dt;
        v += a * dt;
        q = q1;
        s0 = s1;
    }
    const ImuMotion end = imuMotion(motion.at(s0.timestampNs), config.mount);
    EXPECT_LT(q.angularDistance(end.orientation), 1e-5);
    EXPECT_LT((v - end.velocity).norm(), 1e-4);
    EXPECT_LT((p - end.position).norm(), 1e-4);
}

// The tracker's own strapdown step, in single precision, agrees too.
TEST(ImuSimulator, TrackerStrapdownFollowsTheTruth) {
    MotionConfig moving = defaultPath(-0.1, 0.8);
    moving.motionStartNs = 1'000'000'000;
    const MotionModel motion(moving);
    ImuConfig config = clean(false);
    config.firstSampleNs = 1'500'000'000;
    ImuSimulator imu(motion, config);

    tracking::ImuSample s0 = imu.next().sample;
    const ImuMotion start = imuMotion(motion.at(s0.timestampNs), config.mount);
    tracking::TrackerState state;
    state.orientation = start.orientation.cast<float>();
    state.position = start.position.cast<float>();
    state.velocity = start.velocity.cast<float>();
    for (int i = 0; i < 1000; ++i) {
        const tracking::ImuSample s1 = imu.next().sample;
        ASSERT_TRUE(tracking::integrateImu(s0, s1, state));
        s0 = s1;
    }
    const ImuMotion end = imuMotion(motion.at(s0.timestampNs), config.mount);
    EXPECT_LT(state.orientation.cast<double>().angularDistance(end.orientation), 5e-5);
    EXPECT_LT((state.velocity.cast<double>() - end.velocity).norm(), 1e-3);
    EXPECT_LT((state.position.cast<double>() - end.position).norm(), 5e-4);
}

TEST(ImuSimulator, QuantisesToRoundedSaturatedCountsOnlyWhenAsked) {
    MotionConfig moving = defaultPath();
    moving.motionStartNs = 0;
    moving.rampNs = 0;
    for (const bool quantise : {true, false}) {
        SCOPED_TRACE(quantise);
        ImuSimulator imu(MotionModel(moving), clean(quantise));
        for (int i = 0; i < 50; ++i) {
            const SimulatedImuSample s = imu.next();
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(s.rawGyro[k], std::nearbyint(s.gyro[k] / tracking::kGyroScale));
                EXPECT_EQ(s.rawAccel[k], std::nearbyint(s.accel[k] / tracking::kAccelScale16g));
                const float gyro = quantise ? static_cast<float>(s.rawGyro[k]) * tracking::kGyroScale
                                            : static_cast<float>(s.gyro[k]);
                EXPECT_EQ(s.sample.gyro[k], gyro);
            }
        }
    }
    // Steps far finer than gravity saturate at the ends of the 16-bit range.
    ImuSimulator fine(MotionModel(stillAt(Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi, Vector3d::UnitX())))),
                      clean(true), ImuScales{1e-6f, 1e-6f});
    EXPECT_EQ(fine.next().rawAccel, (std::array<std::int16_t, 3>{0, -32768, 0}));
    ImuSimulator fineUp(MotionModel(stillAt(Eigen::Quaterniond::Identity())), clean(true), ImuScales{1e-6f, 1e-6f});
    EXPECT_EQ(fineUp.next().rawAccel, (std::array<std::int16_t, 3>{0, 32767, 0}));
}

// Over many samples of a still wand the errors average to the biases and
// scatter with the configured sigmas; the biases are a few sigmas large.
TEST(ImuSimulator, RealisticErrorsHaveTheirBiasesAndSigmas) {
    const ImuConfig config = realisticImu(7);
    for (int k = 0; k < 3; ++k) {
        EXPECT_GE(std::abs(config.gyroBias[k]), 2 * tracking::kGyroBiasSigma - 1e-9);
        EXPECT_LE(std::abs(config.gyroBias[k]), 3 * tracking::kGyroBiasSigma + 1e-9);
        EXPECT_GE(std::abs(config.accelBias[k]), 2 * tracking::kAccelBiasSigma - 1e-9);
        EXPECT_LE(std::abs(config.accelBias[k]), 3 * tracking::kAccelBiasSigma + 1e-9);
    }
    EXPECT_NE(realisticImu(8).gyroBias, config.gyroBias);

    ImuSimulator imu(MotionModel(stillAt(Eigen::Quaterniond::Identity())), config);
    constexpr int n = 40'000;
    Vector3d gyroSum = Vector3d::Zero(), accelSum = Vector3d::Zero();
    Vector3d gyroSquares = Vector3d::Zero(), accelSquares = Vector3d::Zero();
    for (int i = 0; i < n; ++i) {
        const SimulatedImuSample s = imu.next();
        const Vector3d gyroError = s.gyro - config.gyroBias;
        const Vector3d accelError = s.accel - Vector3d(0, kG, 0) - config.accelBias;
        gyroSum += gyroError;
        accelSum += accelError;
        gyroSquares += gyroError.cwiseAbs2();
        accelSquares += accelError.cwiseAbs2();
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(gyroSum[k] / n, 0.0, 5 * tracking::kGyroNoiseSigma / std::sqrt(n));
        EXPECT_NEAR(accelSum[k] / n, 0.0, 5 * tracking::kAccelNoiseSigma / std::sqrt(n));
        EXPECT_NEAR(std::sqrt(gyroSquares[k] / n), tracking::kGyroNoiseSigma, 0.03 * tracking::kGyroNoiseSigma);
        EXPECT_NEAR(std::sqrt(accelSquares[k] / n), tracking::kAccelNoiseSigma, 0.03 * tracking::kAccelNoiseSigma);
    }
}

TEST(ImuSimulator, SameSeedSameSamples) {
    const MotionModel motion(defaultPath());
    ImuSimulator a(motion, realisticImu(3));
    ImuSimulator b(motion, realisticImu(3));
    ImuSimulator c(motion, realisticImu(4));
    const SimulatedImuSample sa = a.next(), sb = b.next(), sc = c.next();
    EXPECT_EQ(sa.accel, sb.accel);
    EXPECT_NE(sa.accel, sc.accel);
}

TEST(ImuSimulator, TicksAtItsRateWithoutDrift) {
    const MotionModel motion(defaultPath());
    ImuConfig config = clean(true);
    config.firstSampleNs = 5;
    ImuSimulator kilohertz(motion, config);
    EXPECT_EQ(kilohertz.next().timestampNs, 5);
    EXPECT_EQ(kilohertz.next().timestampNs, 1'000'005);
    EXPECT_EQ(kilohertz.nextTimeNs(3), 5'000'005);

    config.rateHz = 60;
    ImuSimulator sixty(motion, config);
    EXPECT_EQ(sixty.nextTimeNs(1), 16'666'672);
    EXPECT_EQ(sixty.nextTimeNs(60'000), 1'000'000'000'005);

    config.rateHz = 0;
    EXPECT_THROW(ImuSimulator(motion, config), std::invalid_argument);
    config.rateHz = 1000;
    config.firstSampleNs = 0;  // would read as an empty report slot
    EXPECT_THROW(ImuSimulator(motion, config), std::invalid_argument);
}

TEST(ImuSimulator, ScaleErrorsScaleAndBiasesWander) {
    const MotionModel motion(defaultPath());
    ImuConfig config = clean(false);
    config.gyroScaleError = Eigen::Vector3d(0.01, -0.02, 0.0);
    config.accelScaleError = Eigen::Vector3d(0.0, 0.0, 0.03);
    ImuSimulator scaled(motion, config);
    const std::int64_t t = 4'321'000'000;
    const ImuMotion truth = imuMotion(motion.at(t), config.mount);
    const SimulatedImuSample s = scaled.measure(t);
    EXPECT_NEAR(s.gyro.x(), 1.01 * truth.angularRate.x(), 1e-12);
    EXPECT_NEAR(s.gyro.y(), 0.98 * truth.angularRate.y(), 1e-12);
    EXPECT_NEAR(s.accel.z(), 1.03 * specificForce(truth).z(), 1e-12);

    // A random walk of 0.01 per root second: after 100 s about 0.1 from where
    // it started, over many axes and seeds.
    config = clean(false);
    config.gyroBiasWalkSigma = 0.01;
    config.rateHz = 10;
    double squares = 0;
    constexpr int kRuns = 40;
    for (int run = 0; run < kRuns; ++run) {
        config.seed = 100 + static_cast<std::uint64_t>(run);
        ImuSimulator walking(motion, config);
        SimulatedImuSample last;
        for (int k = 0; k <= 1000; ++k) last = walking.next();
        squares += (last.gyro - imuMotion(motion.at(last.timestampNs), config.mount).angularRate).squaredNorm();
    }
    EXPECT_NEAR(std::sqrt(squares / (3 * kRuns)), 0.1, 0.025);
}

}  // namespace
}  // namespace sim::wand
