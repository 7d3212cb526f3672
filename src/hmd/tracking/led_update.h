#pragma once

#include <span>

#include <Eigen/Core>

#include "hmd/tracking/error_state.h"

// The measurement side of the wand filter: where an LED should appear in the
// image, how that depends on the error state, and which blobs measure it.
// Image points are normalised pinhole coordinates (x/z, y/z). The filter's own
// update operations are ErrorStateFilter's.
namespace hmd::tracking {

struct LedPrediction {
    Eigen::Vector2f point = Eigen::Vector2f::Zero();
    Eigen::Vector3f modelPoint = Eigen::Vector3f::Zero();
    Eigen::Matrix<float, 2, kErrorStateSize> H = Eigen::Matrix<float, 2, kErrorStateSize>::Zero();
    Eigen::Matrix2f covariance = Eigen::Matrix2f::Zero();  // H·P·Hᵀ when predicted
    bool valid = false;
};

struct LedAssociation {
    Eigen::Vector2f measurement = Eigen::Vector2f::Zero();
    Eigen::Matrix2f covariance = Eigen::Matrix2f::Zero();
    bool valid = false;
    // How many centroids the gate held.
    int blobs = 0;
};

// The association gate's squared Mahalanobis radius under S = predicted + Rz.
inline constexpr float kAssociationGateSquared = 9.0f;

// The centroid's squared Mahalanobis distance from the prediction under
// S = predicted + Rz; infinite when S is singular.
float associationDistance2(const Eigen::Vector2f& centroid, const Eigen::Vector2f& predicted,
                           const Eigen::Matrix2f& predictedCovariance, const Eigen::Matrix2f& Rz);

// Whether the centroid lies inside the gate associateLedBlobs uses for that
// prediction.
bool insideAssociationGate(const Eigen::Vector2f& centroid, const Eigen::Vector2f& predicted,
                           const Eigen::Matrix2f& predictedCovariance, const Eigen::Matrix2f& Rz);

// Gathers every centroid within three standard deviations of the prediction
// (squared Mahalanobis distance up to 9.0 under S = predicted + Rz). Several
// blobs near one LED are merged into their mean, with Rz plus their scatter as
// covariance, rather than the nearest being chosen.
LedAssociation associateLedBlobs(const Eigen::Vector2f& predicted, const Eigen::Matrix2f& predictedCovariance,
                                 std::span<const Eigen::Vector2f> centroids, const Eigen::Matrix2f& Rz);

// The 2×2 innovation covariance's determinant and inverse, as both the gate and
// the correction compute them.
inline float determinant2(const Eigen::Matrix2f& S) { return S(0, 0) * S(1, 1) - S(1, 0) * S(0, 1); }
inline Eigen::Matrix2f inverse2(const Eigen::Matrix2f& S, float det) {
    const float inv = 1.0f / det;
    Eigen::Matrix2f r;
    r << S(1, 1) * inv, -S(0, 1) * inv,  //
        -S(1, 0) * inv, S(0, 0) * inv;
    return r;
}

}  // namespace hmd::tracking
