#pragma once

#include <array>
#include <cstdint>
#include <random>

#include <Eigen/Core>

#include "hmd/tracking/records.h"
#include "hmd/tracking/wand_layout.h"
#include "sim/wand/motion.h"

// The synthetic wand's IMU: the true rate and specific force of the motion
// model, with constant biases and white noise, turned into the raw counts a wand
// reports.
namespace sim::wand {

struct ImuConfig {
    double rateHz = 1000.0;
    // Device time of the first sample; never 0, which marks an empty report slot.
    std::int64_t firstSampleNs = 1'000'000'000;
    ImuMount mount;
    // White noise per sample.
    double gyroNoiseSigma = 0;   // rad/s
    double accelNoiseSigma = 0;  // m/s²
    // Constant, added to every sample.
    Eigen::Vector3d gyroBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelBias = Eigen::Vector3d::Zero();
    // The biases also wander: a random walk of this standard deviation per
    // square root of a second, from the constant biases above.
    double gyroBiasWalkSigma = 0;   // rad/s/√s
    double accelBiasWalkSigma = 0;  // m/s²/√s
    // Scale-factor error per sensor axis: 0.01 reads 1% high.
    Eigen::Vector3d gyroScaleError = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelScaleError = Eigen::Vector3d::Zero();
    // Set: the samples the tracker gets are the raw counts times the scales, as
    // they come out of a wand report. Clear: they are the measured values.
    bool quantise = true;
    std::uint64_t seed = 1;
};

// The noise levels the tracker is configured for, and biases of two to three
// times the bias sigmas on every axis with random signs, drawn from `seed`.
ImuConfig realisticImu(std::uint64_t seed);

// Radians per second and metres per second squared per raw step.
struct ImuScales {
    float gyro = hmd::tracking::kGyroScale;
    float accel = hmd::tracking::kAccelScale16g;
};

struct SimulatedImuSample {
    std::int64_t timestampNs = 0;
    // What the sensor measured, bias and noise included.
    Eigen::Vector3d gyro = Eigen::Vector3d::Zero();
    Eigen::Vector3d accel = Eigen::Vector3d::Zero();
    // The measurement in steps of the scales, rounded and saturated to 16 bits.
    std::array<std::int16_t, 3> rawGyro{};
    std::array<std::int16_t, 3> rawAccel{};
    // What the tracker is given (see ImuConfig::quantise).
    hmd::tracking::ImuSample sample;
};

class ImuSimulator {
public:
    ImuSimulator(const MotionModel& motion, const ImuConfig& config, ImuScales scales = {});

    // The sample at the next tick of the IMU clock.
    SimulatedImuSample next();
    // The time of the next sample, or of one that many ticks after it.
    std::int64_t nextTimeNs(std::int64_t ticksAhead = 0) const;

    // A sample at any time, off the clock; it draws from the same noise stream.
    SimulatedImuSample measure(std::int64_t timeNs);

    const ImuConfig& config() const { return config_; }
    const ImuScales& scales() const { return scales_; }
    // Later samples are counted in these steps (firmware that changed the range).
    void setScales(ImuScales scales) { scales_ = scales; }

private:
    MotionModel motion_;
    ImuConfig config_;
    ImuScales scales_;
    std::mt19937_64 rng_;
    std::normal_distribution<double> normal_;
    std::int64_t tick_ = 0;
    // The wandering part of the biases, and the time it was last drawn.
    Eigen::Vector3d gyroWalk_ = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelWalk_ = Eigen::Vector3d::Zero();
    std::int64_t walkTimeNs_ = 0;
};

}  // namespace sim::wand
