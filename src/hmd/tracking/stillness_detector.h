#pragma once

#include <optional>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/records.h"
#include "utils/circular_queue.h"

namespace hmd::tracking {

// Watches the accelerometer for a wand at rest: 400 consecutive samples whose
// mean is within half of standard gravity of g in length and whose scatter is
// small give a first attitude from the mean specific force.
class StillnessDetector {
public:
    static constexpr std::size_t kWindow = 400;

    // Slides the window by one sample; once it is full and still, the shortest
    // rotation that turns (0, 0, 1) into the mean force's direction, which makes
    // the world's up axis that direction in the IMU frame.
    std::optional<Eigen::Quaternionf> detectStillness(const ImuSample& sample);

    void reset();

    std::size_t size() const { return window_.size(); }

    // Of the window that last gave an attitude: the mean rate, which at rest is
    // the gyro's bias, and the mean squared deviations of the rates and of the
    // forces from their means (summed over the axes), which tell a wand lying
    // still from one held or turned slowly.
    const Eigen::Vector3f& gyroMean() const { return gyroMean_; }
    float gyroScatter() const { return gyroScatter_; }
    float accelScatter() const { return accelScatter_; }

private:
    circular_queue<Eigen::Vector3f, kWindow> window_;
    circular_queue<Eigen::Vector3f, kWindow> gyroWindow_;
    Eigen::Vector3f sum_ = Eigen::Vector3f::Zero();
    Eigen::Vector3f gyroSum_ = Eigen::Vector3f::Zero();
    Eigen::Vector3f gyroMean_ = Eigen::Vector3f::Zero();
    float gyroScatter_ = 0;
    float accelScatter_ = 0;
};

}  // namespace hmd::tracking
