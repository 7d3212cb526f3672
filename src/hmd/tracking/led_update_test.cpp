/*
 * Exercises LED projection, blob gating and the filter correction, using small cases whose results
 * can be worked out by hand or by finite differences. The filter tests start from a known state
 * through filterAt, which also opens a pass, then predict an LED and feed back a shifted or
 * separately projected image point. They compare the live state with the reference state, because
 * a correction moves the first and leaves the second until the pass ends.
 */
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/tracking/error_state_filter.h"
#include "hmd/tracking/filter_test_support.h"

namespace hmd::tracking {
namespace {

using Eigen::Matrix2f;
using Eigen::Quaternionf;
using Eigen::Vector2f;
using Eigen::Vector3f;

// The tilt and offset make the camera pose matter: with identity and zero, a mistake in how the
// prediction applies either would go unseen.
const Quaternionf kGlasses(Eigen::AngleAxisf(0.1f, Vector3f(1, 0, 0)));
const Vector3f kGlassesPosition(0.01f, 0.02f, -0.03f);

// Builds a covariance without correlations. The bias variance fills three blocks, the fourth, the
// fifth and the last, and the extrinsic variance fills the two between them.
ErrorCovariance diagonalCovariance(float theta, float position, float velocity, float bias, float extrinsic) {
    ErrorVector d;
    d << Vector3f::Constant(theta), Vector3f::Constant(position), Vector3f::Constant(velocity),
        Vector3f::Constant(bias), Vector3f::Constant(bias), Vector3f::Constant(extrinsic),
        Vector3f::Constant(extrinsic), Vector3f::Constant(bias);
    return d.asDiagonal();
}

// The pass must be opened after setState, since predictions read the reference that beginUpdate
// copies from the state.
ErrorStateFilter filterAt(const TrackerState& s, const ErrorCovariance& P) {
    ErrorStateFilter f;
    f.setState(s, P);
    f.beginUpdate();
    return f;
}

// An LED at the extrinsic offset has no lever arm from the IMU, so orientation drops out. With the
// camera at the origin, (0.1, -0.2, 1) projects to (0.1, -0.2).
TEST(LedObservation, ModelPointAtTheImuProjectsTheImuPosition) {
    TrackerState s = testing::trackedWandState();
    s.position = Vector3f(0.1f, -0.2f, 1.0f);
    const ErrorStateFilter f = filterAt(s, ErrorCovariance::Zero());
    const LedPrediction p = f.predictLedObservation(s.extrinsicOffset, Quaternionf::Identity(), Vector3f::Zero());
    ASSERT_TRUE(p.valid);
    EXPECT_TRUE(p.point.isApprox(Vector2f(0.1f, -0.2f), 1e-6f)) << p.point.transpose();
    EXPECT_EQ(p.modelPoint, s.extrinsicOffset);
}

// Differencing goes through injectErrorState, so the analytic columns must agree with the sign and
// frame conventions by which corrections are applied, not just with the projection. A mismatch
// there would push corrections the wrong way.
TEST(LedObservation, JacobianMatchesCentralDifferencesOfTheInjection) {
    const TrackerState s = testing::trackedWandState();
    const Vector3f led(0, 0, -0.08f);
    const ErrorCovariance P = diagonalCovariance(1e-4f, 1e-4f, 1e-3f, 1e-5f, 1e-6f);
    const LedPrediction p = filterAt(s, P).predictLedObservation(led, kGlasses, kGlassesPosition);
    const float eps = 1e-3f;
    for (int j = 0; j < kErrorStateSize; ++j) {
        const auto pointWith = [&](float step) {
            TrackerState moved = s;
            ErrorVector dx = ErrorVector::Zero();
            dx(j) = step;
            injectErrorState(moved, dx);
            return filterAt(moved, P).predictLedObservation(led, kGlasses, kGlassesPosition).point;
        };
        // The symmetric step cancels the second-order term. The fixed 2e-5 in the tolerance serves
        // columns that are zero, where the relative part vanishes.
        const Vector2f numeric = (pointWith(eps) - pointWith(-eps)) / (2 * eps);
        EXPECT_NEAR(p.H(0, j), numeric.x(), 2e-3f * p.H.col(j).norm() + 2e-5f) << "column " << j;
        EXPECT_NEAR(p.H(1, j), numeric.y(), 2e-3f * p.H.col(j).norm() + 2e-5f) << "column " << j;
    }
    // Velocity and biases are not seen by the camera.
    EXPECT_EQ(p.H.middleCols<9>(kErrVelocity).cwiseAbs().maxCoeff(), 0.0f);
    EXPECT_TRUE(p.covariance.isApprox(p.H * P * p.H.transpose(), 1e-6f));
}

TEST(LedAssociation, GateIsInclusiveAtNineAndMergesBlobsInside) {
    // S = 0.25·I, so the squared distance is 4·|d|².
    const Matrix2f predicted = Matrix2f::Zero();
    const Matrix2f Rz = 0.25f * Matrix2f::Identity();
    struct Case {
        std::vector<Vector2f> centroids;
        bool valid;
        Vector2f mean;
    };
    // The last two cases each add a blob that must be left out: (3, 3) has squared distance 4·18 =
    // 72 and (2, 2) has 4·8 = 32. The pair at (±0.6, 0.8) lies at 4·1 = 4, so both count and
    // average to (0, 0.8).
    const Case cases[] = {
        {{}, false, {}},
        {{{1.5f, 0.0f}}, true, {1.5f, 0.0f}},             // exactly 9.0
        {{{1.50001666f, 0.0f}}, false, {}},             // 9.0001
        {{{0.0f, -1.5f}, {3.0f, 3.0f}}, true, {0.0f, -1.5f}},
        {{{0.6f, 0.8f}, {-0.6f, 0.8f}, {2.0f, 2.0f}}, true, {0.0f, 0.8f}},
    };
    for (const Case& c : cases) {
        const LedAssociation a = associateLedBlobs(Vector2f::Zero(), predicted, c.centroids, Rz);
        ASSERT_EQ(a.valid, c.valid) << c.centroids.size() << " centroids";
        if (c.valid) {
            EXPECT_TRUE(a.measurement.isApprox(c.mean, 1e-6f)) << a.measurement.transpose();
        }
    }
}

TEST(LedAssociation, TwoBlobsBecomeTheirMeanWithWiderCovariance) {
    const Matrix2f Rz = 1e-6f * Matrix2f::Identity();
    const Matrix2f predicted = 4e-6f * Matrix2f::Identity();
    const std::array<Vector2f, 2> blobs{Vector2f(0.100f, 0.2f), Vector2f(0.102f, 0.2f)};
    const LedAssociation a = associateLedBlobs(Vector2f(0.101f, 0.2f), predicted, blobs, Rz);
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.blobs, 2);
    EXPECT_NEAR(a.measurement.x(), 0.101f, 1e-7f);
    EXPECT_NEAR(a.measurement.y(), 0.2f, 1e-7f);
    EXPECT_NEAR(a.covariance(0, 0), 2e-6f, 2e-8f);
    EXPECT_NEAR(a.covariance(1, 1), 1e-6f, 2e-8f);
    EXPECT_NEAR(a.covariance(0, 1), 0.0f, 2e-8f);
}

TEST(LedAssociation, SingularInnovationCovarianceGivesNoAssociation) {
    // The blob sits exactly on the prediction, so distance cannot be what rejects it. The second
    // matrix has no zero entries, yet its determinant is 1·1 - 1·1 = 0.
    const std::array<Vector2f, 1> blob{Vector2f(0, 0)};
    Matrix2f rankOne;
    rankOne << 1, 1, 1, 1;
    EXPECT_FALSE(associateLedBlobs(Vector2f::Zero(), Matrix2f::Zero(), blob, Matrix2f::Zero()).valid);
    EXPECT_FALSE(associateLedBlobs(Vector2f::Zero(), rankOne, blob, Matrix2f::Zero()).valid);
}

TEST(LedUpdate, SkippedWhenTheInnovationCovarianceIsNotPositive) {
    const TrackerState s = testing::trackedWandState();
    Matrix2f negative;
    negative << -1e-6f, 0, 0, 1e-6f;
    // With a zero state covariance S equals Rz, so the determinants are 0 and -1e-12. The second
    // is well above the threshold in magnitude and is refused for its sign. Exact equality holds
    // below because the update returns before it touches state or covariance.
    for (const Matrix2f& Rz : {Matrix2f(Matrix2f::Zero()), negative}) {
        ErrorStateFilter f = filterAt(s, ErrorCovariance::Zero());
        const LedPrediction p = f.predictLedObservation(Vector3f(0, 0, 0.1f), kGlasses, kGlassesPosition);
        f.updateWithLed(p.point + Vector2f(0.01f, 0), p, Rz);
        EXPECT_EQ(f.state().position, s.position);
        EXPECT_EQ(f.state().orientation.coeffs(), s.orientation.coeffs());
        EXPECT_EQ(f.covariance(), ErrorCovariance::Zero());
    }
}

// Here S is Rz with determinant 1e-12, so the update is not skipped; the gain is zero because P
// is. Orientation gets a tolerance since the injection still runs on it.
TEST(LedUpdate, ZeroCovarianceRunsWithZeroGain) {
    const TrackerState s = testing::trackedWandState();
    ErrorStateFilter f = filterAt(s, ErrorCovariance::Zero());
    const LedPrediction p = f.predictLedObservation(Vector3f(0, 0, 0.1f), kGlasses, kGlassesPosition);
    f.updateWithLed(p.point + Vector2f(0.01f, -0.01f), p, 1e-6f * Matrix2f::Identity());
    EXPECT_EQ(f.state().position, s.position);
    EXPECT_EQ(f.state().velocity, s.velocity);
    EXPECT_LT(f.state().orientation.angularDistance(s.orientation), 1e-6f);
    EXPECT_EQ(f.covariance(), ErrorCovariance::Zero());
}

// Without correlations, an error component moves only if it has both a variance and a non-zero
// column in H. Velocity and biases lack the column, the extrinsics lack the variance.
TEST(LedUpdate, UncorrelatedVelocityAndBiasesStayPutAndExtrinsicsNeverMove) {
    const TrackerState s = testing::trackedWandState();
    // The start-up covariance: no correlations, nothing on the extrinsic blocks.
    ErrorStateFilter f = filterAt(s, diagonalCovariance(1e-6f, 1e-6f, 1e-5f, 1e-6f, 0.0f));
    const LedPrediction p = f.predictLedObservation(Vector3f(0, 0, 0.1f), kGlasses, kGlassesPosition);
    f.updateWithLed(p.point + Vector2f(0.002f, 0.001f), p, 1e-6f * Matrix2f::Identity());
    EXPECT_NE(f.state().position, s.position);
    EXPECT_EQ(f.state().velocity, s.velocity);
    EXPECT_EQ(f.state().gyroBias, s.gyroBias);
    EXPECT_EQ(f.state().accelBias, s.accelBias);
    EXPECT_EQ(f.state().extrinsicOffset, s.extrinsicOffset);
    EXPECT_LT(f.state().extrinsicRotation.angularDistance(s.extrinsicRotation), 1e-6f);
    EXPECT_EQ(f.covariance().middleRows<6>(kErrExtrinsicRotation).cwiseAbs().maxCoeff(), 0.0f);

    // A position-velocity correlation lets the same measurement move the velocity.
    ErrorCovariance correlated = diagonalCovariance(1e-6f, 1e-6f, 1e-5f, 1e-6f, 0.0f);
    // Set on both sides of the diagonal to keep P symmetric. It stays positive definite, as
    // (2e-6)² = 4e-12 is below the variances' product, 1e-6·1e-5 = 1e-11.
    for (int i = 0; i < 3; ++i) correlated(kErrPosition + i, kErrVelocity + i) = correlated(kErrVelocity + i, kErrPosition + i) = 2e-6f;
    ErrorStateFilter g = filterAt(s, correlated);
    g.updateWithLed(p.point + Vector2f(0.002f, 0.001f), g.predictLedObservation(Vector3f(0, 0, 0.1f), kGlasses, kGlassesPosition),
                    1e-6f * Matrix2f::Identity());
    EXPECT_GT((g.state().velocity - s.velocity).norm(), 1e-4f);
}

TEST(LedUpdate, OneLedPullsItsImageTowardsTheMeasurement) {
    const TrackerState truth = testing::trackedWandState();
    TrackerState start = truth;
    start.position += Vector3f(0.004f, -0.003f, 0.002f);
    const Vector3f led(0, 0, 0.04f);
    // A noise-free measurement: the same LED projected from the true state.
    const Vector2f z = filterAt(truth, ErrorCovariance::Zero()).predictLedObservation(led, kGlasses, kGlassesPosition).point;

    // The position's standard deviation of 0.01 exceeds the starting error, and the image noise of
    // 0.001 is small beside it, so the correction should close nearly the whole image error.
    ErrorStateFilter f = filterAt(start, diagonalCovariance(1e-6f, 1e-4f, 1e-4f, 1e-6f, 0.0f));
    const LedPrediction p = f.predictLedObservation(led, kGlasses, kGlassesPosition);
    const auto positionTrace = [&] { return f.covariance().block<3, 3>(kErrPosition, kErrPosition).trace(); };
    const float traceBefore = positionTrace();
    f.updateWithLed(z, p, 1e-6f * Matrix2f::Identity());
    // Closing and reopening the pass moves the reference to the corrected state; without it the
    // next prediction would give the old point again.
    f.endUpdate();
    f.beginUpdate();
    const Vector2f after = f.predictLedObservation(led, kGlasses, kGlassesPosition).point;
    EXPECT_LT((after - z).norm(), 0.05f * (p.point - z).norm());
    EXPECT_LT(positionTrace(), traceBefore);
    const ErrorCovariance& P = f.covariance();
    EXPECT_LT((P - P.transpose()).cwiseAbs().maxCoeff(), 1e-12f);
}

TEST(LedUpdate, PredictionsOfAPassKeepToTheReferenceState) {
    const TrackerState s = testing::trackedWandState();
    ErrorStateFilter f = filterAt(s, diagonalCovariance(1e-6f, 1e-4f, 1e-4f, 1e-6f, 0.0f));
    const LedPrediction first = f.predictLedObservation(Vector3f(0, 0, -0.08f), kGlasses, kGlassesPosition);
    const LedPrediction second = f.predictLedObservation(Vector3f(0, 0, 0.08f), kGlasses, kGlassesPosition);
    // Correcting with the first LED must leave the second LED's point and Jacobian unchanged,
    // though the live state has moved.
    f.updateWithLed(first.point + Vector2f(0.003f, 0), first, 1e-6f * Matrix2f::Identity());
    ASSERT_NE(f.state().position, s.position);
    const LedPrediction again = f.predictLedObservation(Vector3f(0, 0, 0.08f), kGlasses, kGlassesPosition);
    EXPECT_EQ(again.point, second.point);
    EXPECT_EQ(again.H, second.H);
    // The covariance is the corrected one.
    EXPECT_LT(again.covariance.trace(), second.covariance.trace());

    // Ending the pass puts the reference back to the reset state, not to the corrected one, so a
    // new pass has to begin before further predictions.
    f.endUpdate();
    EXPECT_EQ(f.referenceState().position, Vector3f::Zero());
    EXPECT_EQ(f.referenceState().orientation.coeffs(), Quaternionf::Identity().coeffs());
    EXPECT_EQ(f.referenceState().extrinsicRotation.coeffs(), Quaternionf::Identity().coeffs());
}

}  // namespace
}  // namespace hmd::tracking
