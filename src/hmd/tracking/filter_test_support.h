#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/records.h"

// Test equipment for the wand filters' tests and benchmarks.
namespace hmd::tracking::testing {

// The noise sigmas a wand's tracker is configured with.
inline WandTrackerConfig wandNoiseConfig() {
    WandTrackerConfig c;
    c.gyroNoiseSigma = 0.0018873265f;
    c.gyroBiasSigma = 0.01f;
    c.accelNoiseSigma = 0.026214127f;
    c.accelBiasSigma = 0.01f;
    c.imageSigma = 0.001f;
    return c;
}

// A tracked wand about 0.6 m in front of a camera that looks along +z from
// the origin, with the wand's extrinsic calibration.
inline TrackerState trackedWandState() {
    TrackerState s;
    s.orientation = Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Eigen::Vector3f(0.3f, 1, -0.2f).normalized()));
    s.position = Eigen::Vector3f(0.05f, -0.1f, 0.6f);
    s.velocity = Eigen::Vector3f(0.1f, 0, 0);
    s.extrinsicRotation = kWandImuRotation;
    s.extrinsicOffset = Eigen::Vector3f(0, 0, 0.05483f);
    return s;
}

}  // namespace hmd::tracking::testing
