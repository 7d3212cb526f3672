#pragma once

#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "core/result.h"
#include "hmd/tracking/led_identification.h"
#include "hmd/tracking/records.h"
#include "utils/csv/csv_writer.h"

// A wand's first pose from its identified LEDs. The LED line fixes the wand's
// position and axis; its roll about the axis comes from the up direction.
namespace hmd::tracking {

// glassesOrientation turns world vectors into the glasses' camera frame, in
// which the pairs' image points are seen; glassesPosition is the camera's world
// position. up: the world's up direction in the wand frame. At least 4 pairs
// (fewer: std::errc::invalid_argument). Every attempt with enough pairs is
// recorded in the bootstrap recording.
core::Result<WandPose> estimateWandPose(const Eigen::Quaternionf& glassesOrientation,
                                        const Eigen::Vector3f& glassesPosition, const Eigen::Vector3f& up,
                                        std::span<const LedBlobPair> pairs);
core::Result<WandPose> estimateWandPose(const Eigen::Quaternionf& glassesOrientation,
                                        const Eigen::Vector3f& glassesPosition, const Eigen::Vector3f& up,
                                        std::span<const LedBlobPair> pairs, utils::csv::CsvWriter& recording);

// The unit quaternion that turns world vectors into the wand frame, taking the
// unit world direction axis to (0, 0, 1) and the world's up (0, 0, 1) to up.
// When up's angle to (0, 0, 1) differs from the axis's angle to the world's up,
// the axis is kept and up gives only the roll about it.
// std::errc::invalid_argument when |up.z| or |axis.z| > 0.96: the roll is
// undefined for a wand that points nearly straight up or down.
core::Result<Eigen::Quaternionf> rotationFromAxisAndUp(const Eigen::Vector3f& axis, const Eigen::Vector3f& up);

}  // namespace hmd::tracking
