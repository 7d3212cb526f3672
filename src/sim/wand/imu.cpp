/*
 * Turns the motion model's true angular rate and specific force into imperfect sensor readings at
 * the ticks of a sample clock. next() takes the tick's time and hands it to measure(), which
 * applies gain errors, biases and noise and then rounds to counts. The simulator draws its noise
 * and bias walks from one random engine, so the order of calls decides which values a seed gives.
 */
#include "sim/wand/imu.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "sim/wand/clock.h"

namespace sim::wand {
namespace {

// Clamping comes before the cast because converting an out-of-range double to int16_t is
// undefined. Gravity in steps of 1e-6 is about 9,806,650 steps and comes out as 32767.
std::array<std::int16_t, 3> toCounts(const Eigen::Vector3d& v, float scale) {
    std::array<std::int16_t, 3> raw{};
    for (int k = 0; k < 3; ++k) {
        const double steps = std::nearbyint(v[k] / static_cast<double>(scale));
        raw[k] = static_cast<std::int16_t>(std::clamp(steps, double{std::numeric_limits<std::int16_t>::min()},
                                                      double{std::numeric_limits<std::int16_t>::max()}));
    }
    return raw;
}

// The conversion the tracker applies to a report's counts.
Eigen::Vector3f fromCounts(const std::array<std::int16_t, 3>& raw, float scale) {
    return {static_cast<float>(raw[0]) * scale, static_cast<float>(raw[1]) * scale,
            static_cast<float>(raw[2]) * scale};
}

}  // namespace

ImuConfig realisticImu(std::uint64_t seed) {
    ImuConfig c;
    c.gyroNoiseSigma = hmd::tracking::kGyroNoiseSigma;
    c.accelNoiseSigma = hmd::tracking::kAccelNoiseSigma;
    c.seed = seed;
    // Its own stream, so that the biases don't shift the samples' noise.
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ULL);
    std::uniform_real_distribution<double> multiple(2.0, 3.0);
    std::bernoulli_distribution negative(0.5);
    auto draw = [&](double sigma) {
        Eigen::Vector3d b;
        for (int k = 0; k < 3; ++k) b[k] = (negative(rng) ? -1.0 : 1.0) * multiple(rng) * sigma;
        return b;
    };
    // Both draws share one stream, so swapping them would change the biases a seed gives.
    c.gyroBias = draw(hmd::tracking::kGyroBiasSigma);
    c.accelBias = draw(hmd::tracking::kAccelBiasSigma);
    return c;
}

ImuSimulator::ImuSimulator(const MotionModel& motion, const ImuConfig& config, ImuScales scales)
    : motion_(motion), config_(config), scales_(scales), rng_(config.seed) {
    // The negated comparison also rejects NaN, which a test for rateHz <= 0 would let through.
    if (!(config.rateHz > 0)) throw std::invalid_argument("IMU rate must be positive");
    if (config.firstSampleNs <= 0) throw std::invalid_argument("IMU sample times must be positive");
    if (!(scales.gyro > 0) || !(scales.accel > 0)) throw std::invalid_argument("IMU scales must be positive");
}

// Counting ticks from the first sample keeps rounding from adding up: at 60 Hz from 5 ns, tick
// 60,000 lands exactly on 1,000,000,000,005 ns.
std::int64_t ImuSimulator::nextTimeNs(std::int64_t ticksAhead) const {
    return tickTimeNs(config_.firstSampleNs, config_.rateHz, tick_ + ticksAhead);
}

SimulatedImuSample ImuSimulator::next() {
    const std::int64_t t = nextTimeNs();
    ++tick_;
    return measure(t);
}

SimulatedImuSample ImuSimulator::measure(std::int64_t timeNs) {
    const ImuMotion truth = imuMotion(motion_.at(timeNs), config_.mount);
    auto noise = [&](double sigma) {
        Eigen::Vector3d n;
        for (int k = 0; k < 3; ++k) n[k] = sigma * normal_(rng_);
        return n;
    };

    if (config_.gyroBiasWalkSigma > 0 || config_.accelBiasWalkSigma > 0) {
        // The first measurement only sets the start time, as 0 means there was none before.
        // Variance grows with elapsed time, hence the root: 0.1 s at a sigma of 0.01 gives steps
        // of about 0.0032.
        if (walkTimeNs_ != 0 && timeNs > walkTimeNs_) {
            const double root = std::sqrt(static_cast<double>(timeNs - walkTimeNs_) * 1e-9);
            gyroWalk_ += noise(config_.gyroBiasWalkSigma * root);
            accelWalk_ += noise(config_.accelBiasWalkSigma * root);
        }
        walkTimeNs_ = timeNs;
    }
    const Eigen::Vector3d gyroGain = Eigen::Vector3d::Ones() + config_.gyroScaleError;
    const Eigen::Vector3d accelGain = Eigen::Vector3d::Ones() + config_.accelScaleError;

    SimulatedImuSample s;
    s.timestampNs = timeNs;
    // The gain acts on the true rate alone, not on bias or noise.
    s.gyro = gyroGain.cwiseProduct(truth.angularRate) + config_.gyroBias + gyroWalk_ + noise(config_.gyroNoiseSigma);
    s.accel = accelGain.cwiseProduct(specificForce(truth)) + config_.accelBias + accelWalk_ +
              noise(config_.accelNoiseSigma);
    s.rawGyro = toCounts(s.gyro, scales_.gyro);
    s.rawAccel = toCounts(s.accel, scales_.accel);
    s.sample.timestampNs = timeNs;
    if (config_.quantise) {
        s.sample.gyro = fromCounts(s.rawGyro, scales_.gyro);
        s.sample.accel = fromCounts(s.rawAccel, scales_.accel);
    } else {
        s.sample.gyro = s.gyro.cast<float>();
        s.sample.accel = s.accel.cast<float>();
    }
    return s;
}

}  // namespace sim::wand
