#include "hmd/tracking/error_state_filter.h"

#include <array>
#include <cmath>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "hmd/tracking/filter_test_support.h"

namespace hmd::tracking {
namespace {

using Eigen::Matrix3d;
using Eigen::Matrix3f;
using Eigen::Vector3d;
using Eigen::Vector3f;

Matrix3d cross(const Vector3d& x) {
    Matrix3d m;
    m << 0, -x.z(), x.y(), x.z(), 0, -x.x(), -x.y(), x.x(), 0;
    return m;
}

// The ten sensitivity integrals by fine Runge-Kutta steps in double precision,
// written from their definitions: R' = R·[ω(s)]×, and each nested integral a
// further state of the same system.
std::array<Matrix3d, 10> referenceJacobians(const Vector3f& w0f, const Vector3f& w1f, const Vector3f& a0f,
                                            const Vector3f& a1f, float dtf, int steps = 400) {
    const Vector3d w0 = w0f.cast<double>(), w1 = w1f.cast<double>(), a0 = a0f.cast<double>();
    const double h = dtf;
    const auto omega = [&](double s) -> Vector3d { return w0 + (s / h) * (w1 - w0); };
    // Y: R, ∫R, ∫sR, ∫∫R, ∫∫sR, ∫[ã]×∫R, ∫∫[ã]×∫R, ∫[ã]×∫sR, ∫∫[ã]×∫sR.
    using State = std::array<Matrix3d, 9>;
    Vector3d a1InStart = Vector3d::Zero();
    const auto derivative = [&](double s, const State& y) {
        const Vector3d a = a0 + (s / h) * (a1InStart - a0);
        State d;
        d[0] = y[0] * cross(omega(s));
        d[1] = y[0];
        d[2] = s * y[0];
        d[3] = y[1];
        d[4] = y[2];
        d[5] = cross(a) * y[1];
        d[6] = y[5];
        d[7] = cross(a) * y[2];
        d[8] = y[7];
        return d;
    };
    const auto integrate = [&]() {
        State y;
        for (auto& m : y) m.setZero();
        y[0].setIdentity();
        const double step = h / steps;
        const auto axpy = [](const State& y, double k, const State& d) {
            State r;
            for (int i = 0; i < 9; ++i) r[i] = y[i] + k * d[i];
            return r;
        };
        for (int i = 0; i < steps; ++i) {
            const double s = i * step;
            const State k1 = derivative(s, y);
            const State k2 = derivative(s + step / 2, axpy(y, step / 2, k1));
            const State k3 = derivative(s + step / 2, axpy(y, step / 2, k2));
            const State k4 = derivative(s + step, axpy(y, step, k3));
            for (int j = 0; j < 9; ++j) y[j] += step / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
        }
        return y;
    };
    // The end rotation first, for the force interpolated in the starting frame.
    a1InStart = integrate()[0] * a1f.cast<double>();
    const State y = integrate();
    return {-y[1], y[6], y[5], -y[3], -y[1], -y[2], -y[7], -y[2], -y[8], -y[4]};
}

struct JacobianCase {
    Vector3f omega0, omega1, a0, a1;
    float dt;
};

const JacobianCase kJacobianCases[] = {
    {{0, 0, 0}, {0, 0, 0}, {1, 2, 3}, {1, 2, 3}, 0.01f},
    {{0.5f, 0, 0}, {0.5f, 0, 0}, {0, 0, 0}, {0, 0, 0}, 0.01f},
    {{0, 0, 0}, {0, 0, 0}, {0.5f, -1.0f, 9.8f}, {2.0f, 1.0f, 9.0f}, 0.004f},
    {{1, -2, 3}, {1.5f, -1, 2.5f}, {0.3f, 9.5f, -1}, {0.5f, 9.8f, -0.5f}, 0.01f},
    {{6, -5, 4}, {8, -3, 5}, {-3, 2, 9}, {-2, 4, 8}, 0.01f},
    {{20, 30, -40}, {25, 28, -45}, {5, -5, 5}, {6, -4, 7}, 0.0017f},
    {{0, 0, 10}, {0, 0, -10}, {9.8f, 0, 0}, {9.8f, 0, 0}, 0.01f},
};

TEST(ImuJacobians, MatchFineStepDoubleReference) {
    for (const JacobianCase& c : kJacobianCases) {
        const auto got = preintegrateImuWithJacobians(c.omega0, c.omega1, c.a0, c.a1, c.dt);
        const auto ref = referenceJacobians(c.omega0, c.omega1, c.a0, c.a1, c.dt);
        for (int i = 0; i < 10; ++i) {
            const double scale = ref[i].cwiseAbs().maxCoeff();
            const double err = (got.jacobians.b[i].cast<double>() - ref[i]).cwiseAbs().maxCoeff();
            // A few parts in ten thousand; b[8], of order dt⁴, within one per cent.
            const double tol = (i == 8 ? 1e-2 : 3e-4) * scale + 1e-15;
            EXPECT_LE(err, tol) << "B" << i << " omega0 " << c.omega0.transpose() << " dt " << c.dt << "\n"
                                << got.jacobians.b[i] << "\nreference\n"
                                << ref[i];
        }
        // The increment is preintegrateImu's on the same inputs.
        const ImuIncrement plain = preintegrateImu(c.omega0, c.omega1, c.a0, c.a1, c.dt);
        EXPECT_EQ(got.increment.dq.coeffs(), plain.dq.coeffs());
        EXPECT_EQ(got.increment.dp, plain.dp);
        EXPECT_EQ(got.increment.dv, plain.dv);
    }
}

TEST(ImuJacobians, ZeroRatesGiveClosedForms) {
    const Vector3f a(1, 2, 3);
    const float dt = 0.01f;
    const auto& b = preintegrateImuWithJacobians(Vector3f::Zero(), Vector3f::Zero(), a, a, dt).jacobians.b;
    const Matrix3f I = Matrix3f::Identity();
    const Matrix3f ax = crossMatrix(a);
    const double d = dt;
    const struct {
        int index;
        Matrix3f expected;
    } cases[] = {
        {0, -dt * I},
        {4, -dt * I},
        {3, float(-d * d / 2) * I},
        {5, float(-d * d / 2) * I},
        {7, float(-d * d / 2) * I},
        {9, float(-d * d * d / 6) * I},
        {2, float(d * d / 2) * ax},
        {1, float(d * d * d / 6) * ax},
        {6, float(-d * d * d / 6) * ax},
        {8, float(-d * d * d * d / 24) * ax},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(b[c.index].isApprox(c.expected, 1e-6f)) << "B" << c.index << "\n" << b[c.index];
    }
    EXPECT_NEAR(b[2](1, 0), 1.5e-4f, 1e-10f);
    EXPECT_NEAR(b[2](0, 1), -1.5e-4f, 1e-10f);
    EXPECT_NEAR(b[3](0, 0), -5e-5f, 1e-11f);
    EXPECT_NEAR(b[9](2, 2), -1.6667e-7f, 1e-11f);
}

TEST(ImuJacobians, RotationWithoutForce) {
    const Vector3f w(0.5f, 0, 0);
    const auto& b = preintegrateImuWithJacobians(w, w, Vector3f::Zero(), Vector3f::Zero(), 0.01f).jacobians.b;
    EXPECT_TRUE(b[0].diagonal().isApprox(Vector3f::Constant(-0.01f), 1e-5f)) << b[0];
    EXPECT_NEAR(b[0](1, 2), 2.5e-5f, 1e-9f);
    EXPECT_NEAR(b[0](2, 1), -2.5e-5f, 1e-9f);
    for (int i : {1, 2, 6, 8}) EXPECT_EQ(b[i], Matrix3f::Zero()) << "B" << i;
}

TEST(ErrorStateFilter, ProcessNoiseSquaresTheSigmas) {
    const ProcessNoise Q = processNoiseFromConfig(testing::wandNoiseConfig());
    const float s[4] = {0.0018873265f, 0.01f, 0.026214127f, 0.01f};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(Q(i, i), s[i / 3] * s[i / 3]);
    EXPECT_EQ((Q - ProcessNoise(Q.diagonal().asDiagonal())).cwiseAbs().maxCoeff(), 0.0f);
}

TEST(ErrorStateFilter, TrackStartCovarianceTakesTheBiasSigmasAndTheMountTolerances) {
    WandTrackerConfig config = testing::wandNoiseConfig();
    config.gyroBiasSigma = 0.02f;
    config.accelBiasSigma = 0.03f;
    const ErrorCovariance P = trackStartCovariance(config);
    const float expected[8] = {1e-4f, 1e-4f, 1e-2f, 0.02f * 0.02f, 0.03f * 0.03f, 0, kMountOffsetVariance,
                               kAccelScaleVariance};
    for (int i : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 18, 19, 20, 21, 22, 23})
        EXPECT_EQ(P(i, i), expected[i / 3]) << i;
    // The heading a tilted mount turns the start-up fix by, up to a lean of 30°.
    EXPECT_FLOAT_EQ(P(kErrTheta + 2, kErrTheta + 2), 1e-4f + 8.0f * kMountTiltVariance);

    // The mount's rotation may tilt across the wand's axis, not turn about it.
    const Matrix3f Pe = P.block<3, 3>(kErrExtrinsicRotation, kErrExtrinsicRotation);
    const Vector3f axis = kWandImuRotation.conjugate() * Vector3f::UnitZ();
    EXPECT_NEAR(axis.dot(Pe * axis), 0.0f, 1e-6f * kMountTiltVariance);
    const Vector3f across = axis.unitOrthogonal();
    for (const Vector3f& u : {across, axis.cross(across)}) EXPECT_FLOAT_EQ(u.dot(Pe * u), kMountTiltVariance);
    ErrorCovariance offDiagonal = P;
    offDiagonal.diagonal().setZero();
    offDiagonal.block<3, 3>(kErrExtrinsicRotation, kErrExtrinsicRotation).setZero();
    EXPECT_EQ(offDiagonal.cwiseAbs().maxCoeff(), 0.0f);

    // A mount learnt by an earlier track starts the next with what was learnt.
    MountEstimate learnt = nominalMount();
    learnt.covariance *= 0.01f;
    const ErrorCovariance Q = trackStartCovariance(config, learnt);
    EXPECT_TRUE((Q.block<6, 6>(kErrExtrinsicRotation, kErrExtrinsicRotation) == learnt.covariance));
    EXPECT_FLOAT_EQ(Q(kErrTheta + 2, kErrTheta + 2), 1e-4f + 0.08f * kMountTiltVariance);
}

// A wand at rest levels itself on the gravity its accelerometer reads, scale
// error and all: the start's tilt and scale errors then together explain the
// force the rest read, which the covariance must know as well as the tilt
// alone, however unsure of each apart it is.
TEST(ErrorStateFilter, RestStartKnowsTheForceItLevelledOnDespiteTheScaleError) {
    const WandTrackerConfig config = testing::wandNoiseConfig();
    const float g = kStandardGravity.norm();
    for (const Vector3f& axis : {Vector3f(1, 0, 0), Vector3f(0.3f, -1, 0.4f), Vector3f(1, 1, 1)}) {
        const Eigen::Quaternionf q(Eigen::AngleAxisf(0.7f, axis.normalized()));
        // The read force's direction in world axes against the vertical the
        // start assumes, to first order in (δθ, δs), by central differences.
        const auto misread = [&](const Eigen::Matrix<float, 6, 1>& e) {
            const Eigen::Quaternionf truth = correctRotation(q, e.head<3>());
            const Vector3f read = (Vector3f::Ones() + e.tail<3>()).cwiseProduct(truth * Vector3f(0, 0, g));
            return Eigen::Vector2f((q.conjugate() * read.normalized()).head<2>());
        };
        Eigen::Matrix<float, 2, 6> J;
        for (int k = 0; k < 6; ++k) {
            Eigen::Matrix<float, 6, 1> e = Eigen::Matrix<float, 6, 1>::Zero();
            e(k) = 1e-3f;
            J.col(k) = (misread(e) - misread(-e)) / 2e-3f;
        }
        const ErrorCovariance P = trackStartCovariance(config, nominalMount(), q);
        Eigen::Matrix<float, 6, 6> Pts;
        Pts << P.block<3, 3>(kErrTheta, kErrTheta), P.block<3, 3>(kErrTheta, kErrAccelScale),
            P.block<3, 3>(kErrAccelScale, kErrTheta), P.block<3, 3>(kErrAccelScale, kErrAccelScale);
        const Eigen::Matrix2f known = J * Pts * J.transpose();
        // The tilt the start-up fix had apart from the scale error.
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix2f> eigen(known, Eigen::EigenvaluesOnly);
        EXPECT_LT(eigen.eigenvalues().maxCoeff(), 1.05f * kStartAttitudeVariance) << axis.transpose();
        // Without the correlation the scale's misreading would add up to a percent squared.
        Pts.topRightCorner<3, 3>().setZero();
        Pts.bottomLeftCorner<3, 3>().setZero();
        eigen.compute(J * Pts * J.transpose(), Eigen::EigenvaluesOnly);
        EXPECT_GT(eigen.eigenvalues().maxCoeff(), 1.3f * kStartAttitudeVariance) << axis.transpose();
    }
}

// A covariance over (δθ, δθe) whose attitude error partly follows the mount's,
// as the LEDs leave it while the wand rests, with the rest of P zero.
ErrorCovariance attitudeAndMountCovariance(const Matrix3f& A, const Matrix3f& own) {
    const Vector3f axis = kWandImuRotation.conjugate() * Vector3f::UnitZ();
    const Matrix3f Pe = 3e-4f * (Matrix3f::Identity() - axis * axis.transpose());
    ErrorCovariance P = ErrorCovariance::Zero();
    P.block<3, 3>(kErrExtrinsicRotation, kErrExtrinsicRotation) = Pe;
    P.block<3, 3>(kErrTheta, kErrExtrinsicRotation) = A * Pe;
    P.block<3, 3>(kErrExtrinsicRotation, kErrTheta) = (A * Pe).transpose();
    P.block<3, 3>(kErrTheta, kErrTheta) = A * Pe * A.transpose() + own;
    return P;
}

TEST(ErrorStateFilter, WandAttitudeCovarianceCarriesTheMountsErrorWithTheImus) {
    const TrackerState s = testing::trackedWandState();
    Matrix3f A;
    A << -0.8f, 0.1f, 0.3f, 0.2f, -0.5f, 0.0f, 0.1f, 0.4f, -0.9f;
    const ErrorCovariance P = attitudeAndMountCovariance(A, Vector3f(1e-5f, 2e-5f, 4e-5f).asDiagonal());
    ErrorStateFilter filter;
    filter.setState(s, P);

    // The reported orientation's error, in world axes, for each of the six
    // rotation error components injected alone.
    const Eigen::Quaterniond reported = (s.extrinsicRotation * s.orientation).cast<double>();
    Eigen::Matrix<double, 3, 6> J;
    const float h = 1e-3f;
    for (int k = 0; k < 6; ++k) {
        ErrorVector dx = ErrorVector::Zero();
        dx(k < 3 ? kErrTheta + k : kErrExtrinsicRotation + k - 3) = h;
        TrackerState t = s;
        injectErrorState(t, dx);
        // R(q')ᵀ = (I + [e]×)·R(q)ᵀ for the world-axes error e.
        const Eigen::AngleAxisd e((reported.conjugate() * (t.extrinsicRotation * t.orientation).cast<double>()).conjugate());
        J.col(k) = e.angle() * e.axis() / h;
    }
    Eigen::Matrix<double, 6, 6> Pr;
    Pr << P.block<3, 3>(kErrTheta, kErrTheta).cast<double>(), P.block<3, 3>(kErrTheta, kErrExtrinsicRotation).cast<double>(),
        P.block<3, 3>(kErrExtrinsicRotation, kErrTheta).cast<double>(),
        P.block<3, 3>(kErrExtrinsicRotation, kErrExtrinsicRotation).cast<double>();
    const Matrix3d expected = J * Pr * J.transpose();
    EXPECT_LT((filter.wandAttitudeCovariance().cast<double>() - expected).cwiseAbs().maxCoeff(), 1e-2 * expected.norm())
        << filter.wandAttitudeCovariance() << "\n\n" << expected;
}

TEST(ErrorStateFilter, AttitudeGivenTheMountLeavesOnlyTheAttitudesOwnError) {
    const Matrix3f own = Vector3f(1e-5f, 2e-5f, 4e-5f).asDiagonal();
    Matrix3f coupled;
    coupled << -0.8f, 0.1f, 0.3f, 0.2f, -0.5f, 0.0f, 0.1f, 0.4f, -0.9f;
    // Uncoupled, a fixed mount teaches nothing of the attitude; coupled, it
    // removes all but the attitude's own error, though the mount has no
    // variance about the wand's axis to condition on.
    for (const Matrix3f& A : {Matrix3f(Matrix3f::Zero()), coupled}) {
        ErrorStateFilter filter;
        filter.setState(testing::trackedWandState(), attitudeAndMountCovariance(A, own));
        EXPECT_LT((filter.attitudeCovarianceGivenMount() - own).cwiseAbs().maxCoeff(), 1e-7f)
            << filter.attitudeCovarianceGivenMount();
    }
}

TEST(ErrorStateFilter, CovariancePropagationMatchesDoubleReference) {
    const JacobianCase& c = kJacobianCases[4];
    TrackerState s;
    s.orientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.7f, Vector3f(1, -2, 0.5f).normalized()));
    s.velocity = Vector3f(0.3f, -0.1f, 0.2f);
    // A full covariance with correlations everywhere, extrinsic and scale blocks included.
    constexpr int N = kErrorStateSize;
    Eigen::Matrix<float, N, N> L = Eigen::Matrix<float, N, N>::Zero();
    for (int i = 0; i < N; ++i)
        for (int j = 0; j <= i; ++j) L(i, j) = (i == j ? 1e-3f : 2e-4f * std::sin(float(i * 21 + j)));
    const ErrorCovariance P0 = L * L.transpose();

    ErrorStateFilter filter;
    filter.setProcessNoise(processNoiseFromConfig(testing::wandNoiseConfig()));
    filter.setState(s, P0);
    const auto inc = preintegrateImuWithJacobians(c.omega0, c.omega1, c.a0, c.a1, c.dt);
    const Vector3f force = 0.5f * (c.a0 + c.a1);
    filter.propagateCovariance(inc.increment, inc.jacobians, force);

    // The reference builds F and G from the double-precision sensitivities.
    const auto B = referenceJacobians(c.omega0, c.omega1, c.a0, c.a1, c.dt);
    const Matrix3d Rt = s.orientation.cast<double>().toRotationMatrix().transpose();
    const Vector3d dp = inc.increment.dp.cast<double>(), dv = inc.increment.dv.cast<double>();
    const double dt = c.dt;
    Eigen::Matrix<double, N, N> F = Eigen::Matrix<double, N, N>::Identity();
    F.block<3, 3>(0, 9) = Rt * B[0];
    F.block<3, 3>(3, 0) = -cross(Rt * dp);
    F.block<3, 3>(3, 6) = dt * Matrix3d::Identity();
    F.block<3, 3>(3, 9) = Rt * B[1];
    F.block<3, 3>(3, 12) = Rt * B[3];
    F.block<3, 3>(6, 0) = -cross(Rt * dv);
    F.block<3, 3>(6, 9) = Rt * B[2];
    F.block<3, 3>(6, 12) = Rt * B[4];
    const Matrix3d f = force.cast<double>().asDiagonal();
    F.block<3, 3>(3, 21) = Rt * B[3] * f;
    F.block<3, 3>(6, 21) = Rt * B[4] * f;
    Eigen::Matrix<double, N, 12> G = Eigen::Matrix<double, N, 12>::Zero();
    G.block<3, 3>(0, 0) = Rt * B[0];
    G.block<3, 3>(0, 3) = Rt * B[5];
    G.block<3, 3>(3, 0) = -Rt * B[1];
    G.block<3, 3>(3, 3) = Rt * B[8];
    G.block<3, 3>(3, 6) = Rt * B[3];
    G.block<3, 3>(3, 9) = Rt * B[9];
    G.block<3, 3>(6, 0) = -Rt * B[2];
    G.block<3, 3>(6, 3) = Rt * B[6];
    G.block<3, 3>(6, 6) = Rt * B[4];
    G.block<3, 3>(6, 9) = Rt * B[7];
    G.block<3, 3>(9, 3) = dt * Matrix3d::Identity();
    G.block<3, 3>(12, 9) = dt * Matrix3d::Identity();
    const Eigen::Matrix<double, 12, 12> Q = processNoiseFromConfig(testing::wandNoiseConfig()).cast<double>();
    const Eigen::Matrix<double, N, N> P0d = P0.cast<double>();
    Eigen::Matrix<double, N, N> expected = F * P0d * F.transpose() + G * Q * G.transpose();
    expected.block<3, 3>(kErrAccelScale, kErrAccelScale).diagonal().array() += double{kAccelScaleWalkVariance} * dt;

    const ErrorCovariance& P = filter.covariance();
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) {
            const double scale = std::sqrt(expected(i, i) * expected(j, j));
            EXPECT_NEAR(P(i, j), expected(i, j), 1e-4 * scale) << i << "," << j;
        }

    // The nominal state takes the strapdown step of the same increment.
    TrackerState strapdown = s;
    applyImuIncrement(inc.increment, strapdown.orientation, strapdown.position, strapdown.velocity);
    EXPECT_EQ(filter.state().orientation.coeffs(), strapdown.orientation.coeffs());
    EXPECT_EQ(filter.state().position, strapdown.position);
    EXPECT_EQ(filter.state().velocity, strapdown.velocity);
}

TEST(ErrorStateFilter, RestingLevelWandStaysPutWhileUncertaintyGrows) {
    ErrorStateFilter filter;
    filter.setProcessNoise(processNoiseFromConfig(testing::wandNoiseConfig()));
    filter.setState(resetTrackerState(), trackStartCovariance(testing::wandNoiseConfig()));
    const Vector3f rest(0, 0, 9.80665f);
    ErrorCovariance previous = filter.covariance();
    for (int i = 0; i < 100; ++i) {
        const auto inc = preintegrateImuWithJacobians(Vector3f::Zero(), Vector3f::Zero(), rest, rest, 0.001f);
        filter.propagateCovariance(inc.increment, inc.jacobians, rest);
        const ErrorCovariance& P = filter.covariance();
        for (int k = 0; k < 15; ++k) EXPECT_GT(P(k, k), previous(k, k)) << "step " << i << " diagonal " << k;
        previous = P;
    }
    EXPECT_LT(filter.state().position.norm(), 1e-7f);
    EXPECT_LT(filter.state().velocity.norm(), 1e-6f);
    // Nothing reaches the extrinsic rows and columns: they keep the mount tolerance.
    const ErrorCovariance start = trackStartCovariance(testing::wandNoiseConfig());
    EXPECT_EQ(filter.covariance().middleRows<6>(kErrExtrinsicRotation), start.middleRows<6>(kErrExtrinsicRotation));
    EXPECT_EQ(filter.covariance().middleCols<6>(kErrExtrinsicRotation), start.middleCols<6>(kErrExtrinsicRotation));
    const ErrorCovariance& P = filter.covariance();
    // The scale error misreads gravity, up the z axis only: it moves the
    // vertical velocity alone, and its own variance only fades, by the walk
    // of the 0.1 s.
    EXPECT_LT(P(kErrVelocity + 2, kErrAccelScale + 2), -1e-6f);
    EXPECT_EQ(P(kErrVelocity + 2, kErrAccelScale), 0.0f);
    // (A hundred steps round the sum by a tenth of what they add.)
    const float faded = 0.1f * kAccelScaleWalkVariance;
    EXPECT_NEAR(P(kErrAccelScale + 2, kErrAccelScale + 2), start(kErrAccelScale + 2, kErrAccelScale + 2) + faded,
                0.2f * faded);
    // Symmetric to the rounding of its largest entries.
    EXPECT_LT((P - P.transpose()).cwiseAbs().maxCoeff(), 1e-6f * P.cwiseAbs().maxCoeff());
}

TEST(ErrorStateFilter, SetStateKeepsPropagationMatrices) {
    ErrorStateFilter filter;
    EXPECT_EQ(filter.transition(), ErrorStateFilter::Transition::Identity());
    filter.setProcessNoise(processNoiseFromConfig(testing::wandNoiseConfig()));
    const Vector3f a(1, 2, 3);
    const auto inc = preintegrateImuWithJacobians(Vector3f(0.1f, 0, 0), Vector3f(0.1f, 0, 0), a, a, 0.01f);
    filter.propagateCovariance(inc.increment, inc.jacobians, a);
    const ErrorStateFilter::Transition F = filter.transition();
    const ErrorStateFilter::NoiseJacobian G = filter.noiseJacobian();
    TrackerState s;
    s.position = Vector3f(1, 2, 3);
    filter.setState(s, trackStartCovariance(testing::wandNoiseConfig()));
    EXPECT_EQ(filter.transition(), F);
    EXPECT_EQ(filter.noiseJacobian(), G);
    EXPECT_EQ(filter.processNoise(), processNoiseFromConfig(testing::wandNoiseConfig()));
    EXPECT_EQ(filter.state().position, s.position);
    EXPECT_EQ(filter.covariance(), trackStartCovariance(testing::wandNoiseConfig()));
}

}  // namespace
}  // namespace hmd::tracking
