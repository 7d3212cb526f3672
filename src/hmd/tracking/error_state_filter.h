#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "hmd/tracking/error_state.h"
#include "hmd/tracking/imu_jacobians.h"
#include "hmd/tracking/imu_utils.h"
#include "hmd/tracking/led_update.h"
#include "hmd/tracking/records.h"

namespace hmd::tracking {

// Over the noise vector (n_g, n_bg, n_a, n_ba): gyro white noise, gyro bias
// random walk, accelerometer white noise, accelerometer bias random walk.
using ProcessNoise = Eigen::Matrix<float, 12, 12>;

ProcessNoise processNoiseFromConfig(const WandTrackerConfig& config);

// How well a start-up fix knows the wand: its roll about the LED line rests
// on the gravity direction alone (about half a degree), its depth on LEDs a
// few centimetres apart (about a centimetre), and its velocity on fixes a few
// frames apart (about 0.1 m/s).
inline constexpr float kStartAttitudeVariance = 1e-4f;
inline constexpr float kStartPositionVariance = 1e-4f;
inline constexpr float kStartVelocityVariance = 1e-2f;

// How far a wand's IMU may sit off its nominal mount: two millimetres, one
// standard deviation.
inline constexpr float kMountOffsetVariance = 4e-6f;
// How far its rotation may tilt off the wand's LED axis, one standard
// deviation: a quarter of a degree. A wider prior lets a still wand's roll
// wait for motion (at rest it comes from gravity through the mount), and lets
// unmodelled IMU errors, a gyro's scale factor among them, pass for a tilt the
// track then trusts.
inline constexpr float kMountTiltVariance = 1.9038588e-5f;

// How far the accelerometer's scale factor may be off on each axis, one
// standard deviation: uncalibrated MEMS parts read a percent or so off. At
// rest it turns the gravity the IMU reads, which the wand's roll comes from,
// and as the wand turns it reads as a bias that follows the orientation.
inline constexpr float kAccelScaleVariance = 1e-4f;
// How fast what is known of the scale factor fades, variance per second. The
// motion soon shows the scale to a tenth of a percent, but only while the rest
// of the IMU keeps to its model: the gyro's scale error, which the filter does
// not estimate, and the walking biases pass into it as the wand turns, and a
// track holding such a scale for good follows the IMU off its LEDs.
inline constexpr float kAccelScaleWalkVariance = 4e-8f;  // (2e-4 /√s)²

// What is known of a wand's IMU mount: the extrinsic calibration and the
// covariance of its error (δθe, δpe).
struct MountEstimate {
    Eigen::Quaternionf rotation = Eigen::Quaternionf::Identity();
    Eigen::Vector3f offset = Eigen::Vector3f::Zero();
    Eigen::Matrix<float, 6, 6> covariance = Eigen::Matrix<float, 6, 6>::Zero();
};

// The nominal mount with its tolerances: the offset's in every direction, the
// rotation's tilt across the wand's axis only. A turn about that axis no LED
// could ever show; uncertainty given to it would only leak into the roll.
MountEstimate nominalMount();

// The covariance a track starts with: the start-up fix's accuracy above, the
// wand's bias sigmas squared (a short stillness teaches the attitude filter
// little of them), and the mount's, which the corrections then estimate.
ErrorCovariance trackStartCovariance(const WandTrackerConfig& config, const MountEstimate& mount = nominalMount());
// The same for a wand at rest with IMU orientation q, whose tilt came from
// the gravity its accelerometer read: the scale error that misread it
// tilted the start as much, and the covariance keeps the two together.
ErrorCovariance trackStartCovariance(const WandTrackerConfig& config, const MountEstimate& mount,
                                     const Eigen::Quaternionf& q);

// Adds δx to the nominal state block by block; the rotations take the
// first-order correction, the extrinsic one with its second-order scalar.
void injectErrorState(TrackerState& state, const ErrorVector& dx);

// The wand's error-state Kalman filter: the nominal navigation state of its IMU
// and the covariance of the 24-component error state. Fixed-size storage only,
// so that a propagation or a correction allocates nothing.
class ErrorStateFilter {
public:
    using Transition = ErrorCovariance;
    // The extrinsic and scale-factor error components receive no process noise.
    using NoiseJacobian = Eigen::Matrix<float, 15, 12>;

    ErrorStateFilter() = default;

    // F, G and Q keep their contents.
    void setState(const TrackerState& state, const ErrorCovariance& P);
    void setProcessNoise(const ProcessNoise& Q) { Q_ = Q; }

    // Nominal kinematics and P ← F·P·Fᵀ + G·Q·Gᵀ over one interval whose
    // increment came from corrected samples; `force` is their mean corrected
    // specific force, which a scale-factor error misreads.
    void propagateCovariance(const ImuIncrement& increment, const ImuIncrementJacobians& jacobians,
                             const Eigen::Vector3f& force);

    // Adds to the gyro bias variance, axis by axis: what the gyro's
    // scale-factor error makes of a change in the measured rate is a change of
    // bias. The accelerometer's scale factor is a state of its own.
    void widenGyroBias(const Eigen::Vector3f& variance);

    // One correction pass per blob frame: beginUpdate freezes the nominal state
    // as the reference that every prediction of the pass linearises about;
    // updateWithLed then corrects with one LED at a time (P, S and K are
    // recomputed, the predicted points are not).
    void beginUpdate();
    LedPrediction predictLedObservation(const Eigen::Vector3f& modelPoint, const Eigen::Quaternionf& glassesOrientation,
                                        const Eigen::Vector3f& glassesPosition) const;
    void updateWithLed(const Eigen::Vector2f& z, const LedPrediction& prediction, const Eigen::Matrix2f& Rz);
    void endUpdate();

    // The covariance of the wand's orientation error, in world axes: the
    // IMU's attitude error and the mount's together, as the wand's pose
    // carries both. At rest its roll comes from gravity through the mount,
    // and only motion tells a tilted mount from a tilted wand.
    Eigen::Matrix3f wandAttitudeCovariance() const;
    // The covariance of the IMU's attitude error were the mount's rotation as
    // estimated: what the track knows of the orientation apart from the mount
    // tolerance, which only motion resolves.
    Eigen::Matrix3f attitudeCovarianceGivenMount() const;
    // The track's mount estimate, to start the wand's next track from.
    MountEstimate mount() const;

    const TrackerState& state() const { return state_; }
    const ErrorCovariance& covariance() const { return P_; }
    const TrackerState& referenceState() const { return reference_; }
    const Transition& transition() const { return F_; }
    const NoiseJacobian& noiseJacobian() const { return G_; }
    const ProcessNoise& processNoise() const { return Q_; }

private:
    TrackerState state_;
    TrackerState reference_;
    ErrorCovariance P_ = ErrorCovariance::Zero();
    Transition F_ = Transition::Identity();
    ProcessNoise Q_ = ProcessNoise::Zero();
    NoiseJacobian G_ = NoiseJacobian::Zero();
};

}  // namespace hmd::tracking
