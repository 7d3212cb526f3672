#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/blob_frame.h"
#include "hmd/tracking/led_identification.h"
#include "hmd/tracking/records.h"
#include "utils/static_vector.h"

// One start-up frame's pose of a lost wand: the pose solver's fix turned to
// the elevation the attitude filter knows, and how far the fix can be trusted.
namespace hmd::tracking {

// A fix whose LED line leans more than this (10°) off the elevation the
// attitude filter knows is not this wand.
inline constexpr float kMaxElevationCorrection = 0.17453292f;

// The χ² quantile z standard deviations above the mean for k degrees of
// freedom (the Wilson–Hilferty cube).
inline float chiSquareQuantile(float k, float z) {
    const float a = 2.0f / (9.0f * k);
    const float c = 1.0f - a + z * std::sqrt(a);
    return k * c * c * c;
}

struct Fix {
    WandPose pose;
    // The LEDs' reprojection residuals, squared and summed, image units².
    float residualSquares = 0;
    // How far off the fix may turn about the vertical, rad², with the LED
    // line's direction in the image known to `lineSigma`; 0 when the fix
    // keeps its own lean.
    float headingVariance = 0;
    // How far the fix turned the solver's line to the elevation, rad.
    float turn = 0;
    // How much worse the turned line explains the LEDs than the solver's own,
    // in residual squares: where the LEDs hardly show the line's lean, a
    // wide turn costs little.
    float elevationCost = 0;
};

// The LEDs fix the plane through the camera that holds the wand's axis well,
// the axis's lean within that plane (from the foreshortening of a few
// centimetres of LEDs) poorly; the attitude filter knows the wand's elevation
// to half a degree. A fix keeps the plane, takes the elevation, solves the
// position along the new axis and measures how well the whole pose explains
// the LEDs. While the wand moves the filter's gravity is no better than the
// LEDs: the fix keeps its own lean then, unless the elevation explains the
// LEDs within elevationLimit (residual squares) of it, where they hardly show
// the lean at all.
//
// The plane meets the elevation's cone in two axes, and in noisy blobs the
// foreshortening may lean the solver's line nearer the wrong one, or tens of
// degrees from both: each gives a fix, which explain the blobs about equally
// well, and the gyro between fixes tells them apart.
//
// The plane turns with the LED line's direction in the image, and the axis
// that keeps the elevation in it swings about the vertical by as much or,
// where the plane meets that elevation's cone at a grazing angle, by far
// more: the heading of a fix that takes the elevation is no better known.
static_vector<Fix, 2> refineFix(const GlassesPose& glasses, const WandPose& pose, const Eigen::Vector3f& upModel,
                                std::span<const LedBlobPair> pairs, bool takeElevation, float lineSigma,
                                float elevationLimit);

// The mean of a start's last fix and the earlier ones carried to it, and how
// many it averages; the last alone where an earlier one differs from it by
// more than three standard deviations of a fix's heading.
struct MeanFix {
    Eigen::Quaternionf orientation;
    std::size_t count = 1;
};
MeanFix meanOfFixes(const Eigen::Quaternionf& last, std::span<const Eigen::Quaternionf> earlier, float headingSigma);

// How far the blob noise turns the LED line's direction in the image, rad,
// one standard deviation: a line fitted to n points spread evenly over its
// length L is turned by √(12 / n)·σ / L.
float lineDirectionSigma(std::span<const LedBlobPair> pairs, float blobVariance);

}  // namespace hmd::tracking
