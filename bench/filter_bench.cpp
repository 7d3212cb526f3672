// The cost of the wand filter's two per-event operations: one IMU propagation
// step (sensitivities and covariance) per IMU interval, one LED correction per
// measured LED per blob frame.
#include <benchmark/benchmark.h>

#include "hmd/tracking/error_state_filter.h"
#include "hmd/tracking/filter_test_support.h"

namespace {

using namespace hmd::tracking;
using Eigen::Matrix2f;
using Eigen::Quaternionf;
using Eigen::Vector3f;

ErrorStateFilter trackingFilter() {
    ErrorStateFilter f;
    f.setProcessNoise(processNoiseFromConfig(testing::wandNoiseConfig()));
    f.setState(testing::trackedWandState(), trackStartCovariance(testing::wandNoiseConfig()));
    return f;
}

void ImuPropagationStep(benchmark::State& state) {
    ErrorStateFilter f = trackingFilter();
    const Vector3f w0(0.3f, -0.5f, 0.2f), w1(0.31f, -0.49f, 0.21f);
    const Vector3f a0(0.1f, 0.2f, 9.8f), a1(0.12f, 0.19f, 9.79f);
    for (auto _ : state) {
        const auto inc = preintegrateImuWithJacobians(w0, w1, a0, a1, 0.001f);
        f.propagateCovariance(inc.increment, inc.jacobians, 0.5f * (a0 + a1));
        benchmark::DoNotOptimize(f.covariance().data());
    }
}
BENCHMARK(ImuPropagationStep);

// The propagation alone, without the sensitivities.
void CovariancePropagation(benchmark::State& state) {
    ErrorStateFilter f = trackingFilter();
    const auto inc = preintegrateImuWithJacobians(Vector3f(0.3f, -0.5f, 0.2f), Vector3f(0.31f, -0.49f, 0.21f),
                                                  Vector3f(0.1f, 0.2f, 9.8f), Vector3f(0.12f, 0.19f, 9.79f), 0.001f);
    for (auto _ : state) {
        f.propagateCovariance(inc.increment, inc.jacobians, Vector3f(0.11f, 0.2f, 9.8f));
        benchmark::DoNotOptimize(f.covariance().data());
    }
}
BENCHMARK(CovariancePropagation);

// One LED: its prediction and its correction. State and covariance are put
// back each round (a 2.4 KB copy, timed with the rest: pausing the timer costs
// more) so that every correction starts from the same uncertainty.
void LedUpdate(benchmark::State& state) {
    ErrorStateFilter f = trackingFilter();
    const TrackerState s = f.state();
    const ErrorCovariance P = trackStartCovariance(testing::wandNoiseConfig());
    const Quaternionf glasses(Eigen::AngleAxisf(0.1f, Vector3f::UnitX()));
    const Vector3f glassesPosition(0.01f, 0.02f, -0.03f);
    const Matrix2f Rz = 1e-6f * Matrix2f::Identity();
    f.beginUpdate();
    for (auto _ : state) {
        const LedPrediction p = f.predictLedObservation(Vector3f(0, 0, 0.04f), glasses, glassesPosition);
        f.updateWithLed(p.point + Eigen::Vector2f(1e-3f, -5e-4f), p, Rz);
        benchmark::DoNotOptimize(f.state().position.data());
        f.setState(s, P);
    }
}
BENCHMARK(LedUpdate);

}  // namespace
