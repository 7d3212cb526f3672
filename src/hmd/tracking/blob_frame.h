#pragma once

#include <cstdint>
#include <span>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/predicates.h"

namespace hmd::tracking {

// The glasses' camera at a frame's time: R(orientation) turns world vectors into
// the camera frame, position is the camera's world position.
struct GlassesPose {
    Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
};

// One exposure's blob centroids in normalised image coordinates, already
// checked, sorted and deduplicated by the caller; shared by every wand.
struct BlobFrameView {
    std::int64_t timeNs = 0;
    std::span<const Point2> centroids;
};

}  // namespace hmd::tracking
