/*
 * Checks the attitude filter on a simulated wand at rest and on single hand-made samples. The
 * still helper feeds prediction and correction in the order the filter needs, and the long runs
 * use it to show that tilt and gyro bias converge. The single-sample tests compare one correction
 * with the same algebra in double precision, or check what a zero covariance, a NaN or an infinite
 * rate leaves in the state.
 */
#include "hmd/tracking/attitude_filter.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "hmd/tracking/error_state.h"
#include "hmd/tracking/filter_test_support.h"
#include "hmd/tracking/imu_utils.h"

namespace hmd::tracking {
namespace {

using Eigen::Matrix3d;
using Eigen::Quaternionf;
using Eigen::Vector3d;
using Eigen::Vector3f;

// Compared with a tilt variance, so it stands for a standard deviation of 2⁻⁷, about 0.0078 rad or
// 0.45 degrees.
constexpr float kStartGate = 6.1035156e-05f;  // 2⁻¹⁴, the tracker's start-up gate

// One interval of a still wand whose IMU sees gravity as `force` and reads
// `gyro` (a pure bias): the tracker's sequence of prediction and correction.
void still(AttitudeFilter& f, const Vector3f& gyro, const Vector3f& force, float dt) {
    // Taking off the bias learnt so far closes the loop: as gyroBias() nears gyro, w goes to zero
    // and the predicted attitude stops drifting. Passing w for both ends makes the rate constant
    // over the interval.
    const Vector3f w = gyro - f.gyroBias();
    const auto inc = preintegrateImuWithJacobians(w, w, Vector3f::Zero(), Vector3f::Zero(), dt);
    f.attitudePredict(inc.increment, inc.jacobians);
    f.attitudeAccelUpdate(force);
}

TEST(AttitudeFilter, StartsUnsettledAndFindsTheTiltFromGravity) {
    AttitudeFilter f;
    f.initAttitude(Quaternionf::Identity(), testing::wandNoiseConfig());
    EXPECT_EQ(f.covariance()(0, 0), 1.0f);
    EXPECT_EQ(f.covariance()(1, 1), 1.0f);
    EXPECT_GT(std::max(f.covariance()(0, 0), f.covariance()(1, 1)), kStartGate);

    // The wand is really tilted by 0.2 rad about x.
    const Quaternionf truth(Eigen::AngleAxisf(0.2f, Vector3f::UnitX()));
    // An accelerometer at rest reads the opposite of gravity, here turned into the IMU frame by
    // the true attitude.
    const Vector3f force = truth * -kStandardGravity;
    // Two seconds of samples. The first innovation is about 2 · 9.8 · sin(0.1) = 1.96, whose
    // square of 3.8 is far below the starting trace of S, over 190, so the tilt is corrected
    // without widening.
    for (int i = 0; i < 2000; ++i) still(f, Vector3f::Zero(), force, 0.001f);

    EXPECT_LT(std::max(f.covariance()(0, 0), f.covariance()(1, 1)), kStartGate);
    // Compares only the up axis, because gravity cannot settle the heading and a full quaternion
    // comparison would test that too.
    EXPECT_LT((f.gravityDirection() - truth * Vector3f::UnitZ()).norm(), 1e-3f) << f.gravityDirection().transpose();
    EXPECT_TRUE(f.isAttitudeFinite());
}

TEST(AttitudeFilter, LearnsTheTiltingPartOfAGyroBias) {
    AttitudeFilter f;
    f.initAttitude(Quaternionf::Identity(), testing::wandNoiseConfig());
    const Vector3f bias(0.01f, -0.02f, 0.005f);
    const Vector3f force = -kStandardGravity;
    // Twenty seconds, much longer than the tilt test: the filter starts with a gyro bias deviation
    // of 1e-4, so the x bias of 0.01 lies 100 deviations away and is learnt slowly through its
    // coupling to tilt.
    for (int i = 0; i < 20000; ++i) still(f, bias, force, 0.001f);
    // Level, so x and y tilt the wand; the heading rate z is not observable.
    EXPECT_NEAR(f.gyroBias().x(), bias.x(), 2e-3f);
    EXPECT_NEAR(f.gyroBias().y(), bias.y(), 2e-3f);
    EXPECT_LT((f.gravityDirection() - Vector3f::UnitZ()).norm(), 3e-3f);
}

TEST(AttitudeFilter, ExpectedSampleChangesOnlyTheCovariance) {
    AttitudeFilter f;
    const Quaternionf q0(Eigen::AngleAxisf(0.3f, Vector3f(1, 1, 0).normalized()));
    f.initAttitude(q0, testing::wandNoiseConfig());
    const AttitudeFilter::Covariance before = f.covariance();
    // The sample equals the filter's own prediction, so the innovation and the state correction
    // are zero up to rounding, while the covariance still shrinks because its update does not
    // depend on the innovation when S is not widened.
    f.attitudeAccelUpdate(f.accelBias() - f.orientation() * kStandardGravity);
    EXPECT_LT(f.orientation().angularDistance(q0), 1e-6f);
    // The test's rotation of gravity differs from the filter's by rounding.
    EXPECT_LT(f.gyroBias().norm(), 1e-6f);
    EXPECT_LT(f.accelBias().norm(), 1e-6f);
    EXPECT_LT(f.covariance()(0, 0), 0.01f * before(0, 0));
}

TEST(AttitudeFilter, OutlierWidensTheInnovationButNotTheMeasurementNoise) {
    const Quaternionf q0(Eigen::AngleAxisf(0.3f, Vector3f(1, 1, 0).normalized()));
    struct Case {
        Vector3f offset;  // from the predicted force
        bool inflated;
    };
    // The first offset has a squared norm of 400, above the starting trace of about 2 · 9.8² = 192
    // plus small bias and noise terms, so S is widened. The second gives 1 + 4 + 0.25 = 5.25 and
    // leaves S alone.
    const Case cases[] = {{{0.0f, 20.0f, 0.0f}, true}, {{1.0f, -2.0f, 0.5f}, false}};
    for (const Case& c : cases) {
        AttitudeFilter f;
        f.initAttitude(q0, testing::wandNoiseConfig());
        const Eigen::Matrix<double, 9, 9> P = f.covariance().cast<double>();
        // The accelerometer bias is still zero after initAttitude, so it drops out of the
        // prediction and c.offset is the whole innovation.
        const Vector3f predicted = -(f.orientation() * kStandardGravity);
        f.attitudeAccelUpdate(predicted + c.offset);

        // The correction worked out in double precision.
        const Matrix3d R = q0.cast<double>().toRotationMatrix();
        Eigen::Matrix<double, 3, 9> H = Eigen::Matrix<double, 3, 9>::Zero();
        H.block<3, 3>(0, 0) = -R * crossMatrix(kStandardGravity).cast<double>();
        H.block<3, 3>(0, 6).setIdentity();
        const double sa = testing::wandNoiseConfig().accelNoiseSigma;
        const Matrix3d Racc = sa * sa * Matrix3d::Identity();
        const Vector3d y = c.offset.cast<double>();
        Matrix3d S = H * P * H.transpose() + Racc;
        ASSERT_EQ(y.squaredNorm() > S.trace(), c.inflated);
        if (c.inflated) {
            // The identity has a trace of 3, so a third of the excess on each axis brings the
            // trace of S to exactly the squared innovation.
            S += (y.squaredNorm() - S.trace()) / 3 * Matrix3d::Identity();
            ASSERT_NEAR(S.trace(), y.squaredNorm(), 1e-9);
        }
        const Eigen::Matrix<double, 9, 3> K = P * H.transpose() * S.inverse();
        const Eigen::Matrix<double, 9, 9> A = Eigen::Matrix<double, 9, 9>::Identity() - K * H;
        // K carries the widened S, but Racc here is the configured noise; putting the widening
        // into this term as well would give a larger posterior than the filter's.
        const Eigen::Matrix<double, 9, 9> expectedP = A * P * A.transpose() + K * Racc * K.transpose();
        const Eigen::Matrix<double, 9, 1> dx = K * y;

        // Single precision loses digits where K·H is close to the identity,
        // hence tolerances scaled by the prior as well as the posterior.
        EXPECT_TRUE(f.accelBias().cast<double>().isApprox(dx.segment<3>(6), 1e-3))
            << f.accelBias().transpose() << " vs " << dx.segment<3>(6).transpose();
        for (int i = 0; i < 9; ++i)
            for (int j = 0; j < 9; ++j)
                EXPECT_NEAR(f.covariance()(i, j), expectedP(i, j),
                            1e-5 * std::sqrt(P(i, i) * P(j, j)) + 1e-3 * std::sqrt(expectedP(i, i) * expectedP(j, j)))
                    << i << "," << j;
    }
}

TEST(AttitudeFilter, SingularInnovationSkipsTheCorrection) {
    // Before initAttitude every covariance is zero, so S is.
    AttitudeFilter f;
    // A zero P_ gives a zero gain, so the size of the sample does not matter.
    f.attitudeAccelUpdate(Vector3f(0.1f, 0.2f, 9.0f));
    EXPECT_EQ(f.orientation().coeffs(), Quaternionf::Identity().coeffs());
    EXPECT_EQ(f.accelBias(), Vector3f::Zero());
    EXPECT_EQ(f.covariance(), AttitudeFilter::Covariance::Zero());
}

TEST(AttitudeFilter, ResetClearsNonFiniteValues) {
    AttitudeFilter f;
    f.initAttitude(Quaternionf::Identity(), testing::wandNoiseConfig());
    still(f, Vector3f::Zero(), -kStandardGravity, 0.001f);
    ASSERT_TRUE(f.isAttitudeFinite());
    // The NaN makes y2 > trace false, so S stays finite and the correction goes ahead; the NaN
    // then reaches the accelerometer bias through dx = K · y.
    f.attitudeAccelUpdate(Vector3f(std::numeric_limits<float>::quiet_NaN(), 0, 9.8f));
    ASSERT_FALSE(f.isAttitudeFinite());
    ASSERT_FALSE(f.accelBias().allFinite());

    f.reset();
    EXPECT_TRUE(f.isAttitudeFinite());
    EXPECT_EQ(f.gyroBias(), Vector3f::Zero());
    EXPECT_EQ(f.accelBias(), Vector3f::Zero());
    EXPECT_EQ(f.orientation().coeffs(), Quaternionf::Identity().coeffs());
    // Reset leaves the zero covariance of construction, not the starting one, so initAttitude must
    // run again before samples can correct the tilt.
    EXPECT_EQ(f.covariance(), AttitudeFilter::Covariance::Zero());
}

TEST(AttitudeFilter, NonFiniteCovarianceIsDetected) {
    AttitudeFilter f;
    f.initAttitude(Quaternionf::Identity(), testing::wandNoiseConfig());
    const float inf = std::numeric_limits<float>::infinity();
    const auto inc = preintegrateImuWithJacobians(Vector3f(inf, 0, 0), Vector3f(inf, 0, 0), Vector3f::Zero(),
                                                  Vector3f::Zero(), 0.001f);
    // No accelerometer sample follows, so the prediction alone must leave something that
    // isAttitudeFinite catches.
    f.attitudePredict(inc.increment, inc.jacobians);
    EXPECT_FALSE(f.isAttitudeFinite());
}

}  // namespace
}  // namespace hmd::tracking
