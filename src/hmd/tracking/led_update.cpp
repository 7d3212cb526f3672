/*
 * Projects a wand's LED into a camera's image, gathers the blobs that lie near that projection,
 * and corrects the error-state filter with a measured point. A pass runs from beginUpdate, which
 * copies the nominal state into reference_, to endUpdate, which resets it. Predictions linearise
 * at reference_ but use the live P_, while updateWithLed moves state_ and P_ and leaves reference_
 * alone, so the LEDs of a pass share one linearisation point. The association functions hold no
 * state.
 */
#include "hmd/tracking/led_update.h"

#include <cmath>
#include <limits>
#include <optional>

#include "hmd/tracking/error_state_filter.h"

namespace hmd::tracking {

using Eigen::Matrix2f;
using Eigen::Matrix3f;
using Eigen::Vector2f;
using Eigen::Vector3f;

namespace {
constexpr float kSingularDeterminant = 1e-18f;

// S⁻¹ of the association gate, or nothing when S = predicted + Rz is singular.
std::optional<Matrix2f> gateInverse(const Matrix2f& predictedCovariance, const Matrix2f& Rz) {
    const Matrix2f S = predictedCovariance + Rz;
    const float det = determinant2(S);
    // Written as a negation so that a NaN determinant, which fails the comparison, is refused as
    // well.
    if (!(std::abs(det) > kSingularDeterminant)) return std::nullopt;
    return inverse2(S, det);
}

bool inside(const Vector2f& c, const Vector2f& predicted, const Matrix2f& Sinv) {
    const Vector2f d = c - predicted;
    return d.dot(Sinv * d) <= kAssociationGateSquared;
}

}  // namespace

float associationDistance2(const Vector2f& centroid, const Vector2f& predicted, const Matrix2f& predictedCovariance,
                           const Matrix2f& Rz) {
    const auto Sinv = gateInverse(predictedCovariance, Rz);
    if (!Sinv) return std::numeric_limits<float>::infinity();
    const Vector2f d = centroid - predicted;
    return d.dot(*Sinv * d);
}

bool insideAssociationGate(const Vector2f& centroid, const Vector2f& predicted, const Matrix2f& predictedCovariance,
                           const Matrix2f& Rz) {
    return associationDistance2(centroid, predicted, predictedCovariance, Rz) <= kAssociationGateSquared;
}

LedAssociation associateLedBlobs(const Vector2f& predicted, const Matrix2f& predictedCovariance,
                                 std::span<const Vector2f> centroids, const Matrix2f& Rz) {
    LedAssociation out;
    const auto Sinv = gateInverse(predictedCovariance, Rz);
    if (!Sinv) return out;

    int n = 0;
    Vector2f sum = Vector2f::Zero();
    Matrix2f sumOuter = Matrix2f::Zero();
    for (const Vector2f& c : centroids) {
        if (inside(c, predicted, *Sinv)) {
            ++n;
            sum += c;
            // Adding Rz per blob leaves, after the division by n and the subtraction of the mean's
            // outer product, Rz plus the scatter about the mean. A single blob comes out with Rz
            // alone, up to rounding.
            sumOuter += c * c.transpose() + Rz;
        }
    }
    if (n == 0) return out;
    if (n > 1) {
        const float inv = 1.0f / static_cast<float>(n);
        sum *= inv;
        sumOuter *= inv;
    }
    out.measurement = sum;
    out.covariance = sumOuter - sum * sum.transpose();
    out.valid = true;
    out.blobs = n;
    return out;
}

void ErrorStateFilter::beginUpdate() { reference_ = state_; }

void ErrorStateFilter::endUpdate() { reference_ = resetTrackerState(); }

LedPrediction ErrorStateFilter::predictLedObservation(const Vector3f& l, const Eigen::Quaternionf& qg,
                                                      const Vector3f& pg) const {
    const TrackerState& s = reference_;
    const Matrix3f R = s.orientation.toRotationMatrix();
    const Matrix3f ReT = s.extrinsicRotation.toRotationMatrix().transpose();
    const Matrix3f Rg = qg.toRotationMatrix();

    const Vector3f m = ReT * (l - s.extrinsicOffset);  // IMU to LED, IMU axes
    const Vector3f w = R.transpose() * m;             // the same in world axes
    // The orientation turns world axes into IMU axes, hence the transpose above; qg turns world
    // axes into the camera's, whose position is pg.
    const Vector3f xc = Rg * (s.position + w - pg);

    LedPrediction pred;
    pred.point = Vector2f(xc.x() / xc.z(), xc.y() / xc.z());
    const float invZ = static_cast<float>(1.0 / static_cast<double>(xc.z()));
    Eigen::Matrix<float, 2, 3> J;
    // Derivative of (x/z, y/z) by xc: for xc = (0.2, 0, 2) the rows are (0.5, 0, -0.05) and (0,
    // 0.5, 0).
    J << invZ, 0.0f, (-xc.x() * invZ) * invZ,  //
        0.0f, invZ, (-xc.y() * invZ) * invZ;
    const Eigen::Matrix<float, 2, 3> JRg = J * Rg;
    const Eigen::Matrix<float, 2, 3> JRgRt = JRg * R.transpose();

    // Columns not assigned here, velocity and the biases among them, keep the zeros LedPrediction
    // starts with.
    pred.H.block<2, 3>(0, kErrTheta) = JRg * (-crossMatrix(w));
    pred.H.block<2, 3>(0, kErrPosition) = JRg;
    pred.H.block<2, 3>(0, kErrExtrinsicRotation) = JRgRt * (-crossMatrix(m));
    pred.H.block<2, 3>(0, kErrExtrinsicOffset) = -(JRgRt * ReT);
    pred.covariance = pred.H * P_ * pred.H.transpose();
    pred.modelPoint = l;
    pred.valid = true;
    return pred;
}

void ErrorStateFilter::updateWithLed(const Vector2f& z, const LedPrediction& pred, const Matrix2f& Rz) {
    const auto& H = pred.H;
    // S is formed again from the current P_, since updates made after the prediction may have
    // changed the covariance stored in pred.
    const Matrix2f S = H * P_ * H.transpose() + Rz;
    const float det = determinant2(S);
    // Negative determinants are refused as well; a non-finite prediction fails here too.
    if (!(det > kSingularDeterminant)) return;
    const Eigen::Matrix<float, kErrorStateSize, 2> K = P_ * H.transpose() * inverse2(S, det);
    // The innovation stays that of the pass's prediction, though earlier LEDs
    // of the frame have already moved the nominal state.
    const ErrorVector dx = K * (z - pred.point);
    josephUpdate(P_, K, H, Rz);
    injectErrorState(state_, dx);
}

}  // namespace hmd::tracking
