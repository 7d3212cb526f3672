/*
 * Adds each IMU sample to running sums over the last 400, dropping the oldest first. A full window
 * gives an attitude only when its mean force is near gravity in length and scatters little. The
 * gyro mean and both scatters are written after both tests, so a failed call leaves the previous
 * still window's values.
 */
#include "hmd/tracking/stillness_detector.h"

#include <cmath>

namespace hmd::tracking {

namespace {
// One over kWindow, 1 / 400 = 0.0025: the two must change together.
constexpr float kInverseWindow = 0.0025f;
constexpr float kGravity = 9.80665f;
constexpr float kGravityTolerance = 4.903325f;
constexpr float kMaxVariance = 1.0f;
}  // namespace

std::optional<Eigen::Quaternionf> StillnessDetector::detectStillness(const ImuSample& sample) {
    if (window_.size() == kWindow) {
        sum_ -= window_.front();
        window_.pop_front();
        gyroSum_ -= gyroWindow_.front();
        gyroWindow_.pop_front();
    }
    window_.push_back(sample.accel);
    sum_ += sample.accel;
    gyroWindow_.push_back(sample.gyro);
    gyroSum_ += sample.gyro;
    if (window_.size() != kWindow) return std::nullopt;

    const Eigen::Vector3f mean = sum_ * kInverseWindow;
    // Negated so that a NaN mean, which fails the comparison, is refused too.
    if (!(std::abs(mean.norm() - kGravity) <= kGravityTolerance)) return std::nullopt;
    float scatter = 0.0f;
    for (const Eigen::Vector3f& a : window_) scatter += (a - mean).squaredNorm();
    if (!(kInverseWindow * scatter <= kMaxVariance)) return std::nullopt;
    gyroMean_ = gyroSum_ * kInverseWindow;
    float gyroScatter = 0.0f;
    for (const Eigen::Vector3f& w : gyroWindow_) gyroScatter += (w - gyroMean_).squaredNorm();
    gyroScatter_ = kInverseWindow * gyroScatter;
    accelScatter_ = kInverseWindow * scatter;
    return Eigen::Quaternionf::FromTwoVectors(Eigen::Vector3f::UnitZ(), mean);
}

void StillnessDetector::reset() {
    window_.clear();
    sum_.setZero();
    gyroWindow_.clear();
    gyroSum_.setZero();
}

}  // namespace hmd::tracking
