#include "sim/wand/motion.h"

#include <cstdint>
#include <numbers>
#include <ostream>
#include <vector>

#include <gtest/gtest.h>

namespace sim::wand {
namespace {

using Eigen::Quaterniond;
using Eigen::Vector3d;

constexpr std::int64_t kStart = 2'000'000'000;
constexpr std::int64_t kRamp = 1'000'000'000;

// The rotation rate, in the moving frame, that turns q0 into q1 over dt; q0 and
// q1 turn world vectors into that frame.
Vector3d rateBetween(const Quaterniond& q0, const Quaterniond& q1, double dt) {
    const Eigen::AngleAxisd step(q0 * q1.conjugate());
    return step.axis() * step.angle() / dt;
}

MotionConfig wildPath() {
    MotionConfig c;
    c.motionStartNs = kStart;
    c.rampNs = kRamp;
    c.restPosition = Vector3d(0.2, 0.4, -0.1);
    c.restOrientation = Quaterniond(Eigen::AngleAxisd(2.0, Vector3d(1, -2, 0.5).normalized()));
    c.translation = {Oscillation{0.3, 1.7, 0.2}, Oscillation{0.1, 2.9, -1.0}, Oscillation{0.2, 0.8, 2.0}};
    c.rotation = {Oscillation{1.2, 1.1, 0.3}, Oscillation{0.9, 1.9, -0.4}, Oscillation{2.5, 0.7, 1.5}};
    return c;
}

struct DerivativeCase {
    const char* name;
    MotionConfig config;
};

void PrintTo(const DerivativeCase& c, std::ostream* os) { *os << c.name; }

class MotionDerivatives : public ::testing::TestWithParam<DerivativeCase> {};

// Central differences of the pose against the analytic rates, for the wand
// frame and for the IMU it carries; at rest, across both ends of the ramp and in
// full motion.
TEST_P(MotionDerivatives, MatchFiniteDifferences) {
    const MotionModel model(GetParam().config);
    const ImuMount mount;
    // The smoothstep's jerk jumps at both ends of the ramp, which makes the
    // differences of the rates first-order accurate there: a far smaller step.
    struct Point {
        std::int64_t t;
        std::int64_t h;
    };
    const Point points[] = {{kStart - 500'000'000, 10'000},         {kStart, 10},
                            {kStart + 1'000'000, 10'000},           {kStart + kRamp / 2, 10'000},
                            {kStart + kRamp, 10},                   {kStart + kRamp + 3'141'592'653, 10'000},
                            {kStart + 9'876'543'210, 10'000}};
    for (const auto [t, h] : points) {
        SCOPED_TRACE(t);
        const double dt = 2e-9 * static_cast<double>(h);
        const WandMotion before = model.at(t - h);
        const WandMotion now = model.at(t);
        const WandMotion after = model.at(t + h);
        const double scale = 1.0 + now.acceleration.norm() + now.angularAcceleration.norm();
        const double tolerance = 1e-6 * scale;

        EXPECT_LT(((after.position - before.position) / dt - now.velocity).norm(), tolerance);
        EXPECT_LT(((after.velocity - before.velocity) / dt - now.acceleration).norm(), tolerance);
        EXPECT_LT((rateBetween(before.orientation, after.orientation, dt) - now.angularRate).norm(), tolerance);
        EXPECT_LT(((after.angularRate - before.angularRate) / dt - now.angularAcceleration).norm(), tolerance);

        const ImuMotion imuBefore = imuMotion(before, mount);
        const ImuMotion imuNow = imuMotion(now, mount);
        const ImuMotion imuAfter = imuMotion(after, mount);
        EXPECT_LT(((imuAfter.position - imuBefore.position) / dt - imuNow.velocity).norm(), tolerance);
        EXPECT_LT(((imuAfter.velocity - imuBefore.velocity) / dt - imuNow.acceleration).norm(), tolerance);
        EXPECT_LT((rateBetween(imuBefore.orientation, imuAfter.orientation, dt) - imuNow.angularRate).norm(),
                  tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, MotionDerivatives,
                         ::testing::Values(DerivativeCase{"default", defaultPath(0.15, 0.5)},
                                           DerivativeCase{"wild", wildPath()}),
                         [](const auto& info) { return info.param.name; });

TEST(MotionModel, RestsUntilTheStartAndSetsOffSmoothly) {
    const MotionConfig config = wildPath();
    const MotionModel model(config);
    for (const std::int64_t t : {std::int64_t{1}, kStart - 1, kStart}) {
        const WandMotion m = model.at(t);
        EXPECT_EQ(m.position, config.restPosition);
        EXPECT_LT(m.orientation.angularDistance(config.restOrientation), 1e-12);
        EXPECT_EQ(m.velocity, Vector3d::Zero());
        EXPECT_EQ(m.acceleration, Vector3d::Zero());
        EXPECT_EQ(m.angularRate.norm(), 0.0);
    }
}

TEST(MotionModel, ImuRidesAtItsMountInTheWand) {
    // An upright wand: the wand frame is the world frame, so the IMU sits
    // 0.05483 m up the wand and its frame's y axis points along the wand.
    MotionConfig config;
    config.restPosition = Vector3d(0.1, 0.5, -0.2);
    const ImuMotion imu = imuMotion(MotionModel(config).at(1), ImuMount{});
    EXPECT_LT((imu.position - Vector3d(0.1, 0.5, -0.2 + 0.05483)).norm(), 1e-7);
    EXPECT_LT((imu.orientation.conjugate() * Vector3d::UnitY() - Vector3d::UnitZ()).norm(), 1e-7);
    EXPECT_LT((imu.orientation.conjugate() * Vector3d::UnitZ() - -Vector3d::UnitY()).norm(), 1e-7);
}

TEST(MotionModel, GyroSeesTheTwistAboutTheWandAxisOnItsYAxis) {
    // A twist about the wand's z axis only: the IMU's y axis is that axis.
    MotionConfig config;
    config.motionStartNs = kStart;
    config.rampNs = 0;
    config.rotation[2] = Oscillation{0.5, 1.0, 0.0};
    const std::int64_t t = kStart + 125'000'000;  // an eighth of a period in
    const double rate = 0.5 * 2 * std::numbers::pi * std::cos(std::numbers::pi / 4);
    const ImuMotion imu = imuMotion(MotionModel(config).at(t), ImuMount{});
    EXPECT_LT((imu.angularRate - Vector3d(0, rate, 0)).norm(), 1e-6);
}

TEST(MotionModel, FastPathReachesTwoMetresAndTenRadiansPerSecond) {
    const MotionConfig config = fastPath();
    const MotionModel model(config);
    double speed = 0, rate = 0;
    for (std::int64_t t = config.motionStartNs; t < config.motionStartNs + 10'000'000'000; t += 1'000'000) {
        const WandMotion m = model.at(t);
        speed = std::max(speed, m.velocity.norm());
        rate = std::max(rate, m.angularRate.norm());
    }
    EXPECT_GT(speed, 1.9);
    EXPECT_LT(speed, 2.6);
    EXPECT_GT(rate, 9.0);
    EXPECT_LT(rate, 13.0);
}

}  // namespace
}  // namespace sim::wand
