/*
 * Computes the pose of a wand, and of the IMU fixed in it, at a given time together with its
 * analytic derivatives. MotionModel::at turns the time into a fade, multiplies each sinusoid by it
 * and composes three rotations by the product rule. imuMotion carries that result to the mount
 * point, and specificForce turns it into an accelerometer reading. The model keeps no state that
 * changes, so times can be asked for in any order. The path functions at the end only fill in a
 * MotionConfig.
 */
#include "sim/wand/motion.h"

#include <cmath>
#include <numbers>

#include "hmd/tracking/wand_layout.h"

namespace sim::wand {
namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// A scalar function of time with its first two derivatives.
struct Channel {
    double value = 0;
    double rate = 0;
    double acceleration = 0;
};

// The quintic smoothstep u³(10 - 15u + 6u²) over the ramp: zero slope and
// curvature at both ends.
Channel fadeIn(double tau, double ramp) {
    // The start is tested first, so tau = 0 is still at rest even with a zero ramp; the next line
    // then keeps a zero ramp out of the division.
    if (tau <= 0) return {};
    if (ramp <= 0 || tau >= ramp) return {1.0, 0.0, 0.0};
    const double u = tau / ramp;
    const double w = u * u * u * (10 - 15 * u + 6 * u * u);
    const double dw = 30 * u * u * (1 - u) * (1 - u);
    const double ddw = 60 * u * (1 - u) * (1 - 2 * u);
    // The polynomial is differentiated by u, so each time derivative takes one more division by
    // the ramp. Halfway through a 2 s ramp, u = 0.5 gives value 0.5, rate 1.875 / 2 = 0.9375 and
    // acceleration 0.
    return {w, dw / ramp, ddw / (ramp * ramp)};
}

// Differentiates the product of fade and sinusoid. The fade keeps a nonzero phase from causing a
// jump at the start; with a zero ramp the value steps to amplitude * sin(phase) right after it.
Channel oscillate(const Oscillation& o, const Channel& fade, double tau) {
    if (tau <= 0) return {};
    const double omega = 2 * std::numbers::pi * o.frequencyHz;
    const double s = std::sin(omega * tau + o.phase);
    const double c = std::cos(omega * tau + o.phase);
    const double g = o.amplitude * s;
    const double dg = o.amplitude * omega * c;
    const double ddg = -o.amplitude * omega * omega * s;
    return {fade.value * g, fade.rate * g + fade.value * dg,
            fade.acceleration * g + 2 * fade.rate * dg + fade.value * ddg};
}

Matrix3d cross(const Vector3d& v) {
    Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

Vector3d uncross(const Matrix3d& m) {
    // The antisymmetric part only: what rounding leaves in the symmetric part
    // is not a rotation.
    return 0.5 * Vector3d(m(2, 1) - m(1, 2), m(0, 2) - m(2, 0), m(1, 0) - m(0, 1));
}

// A rotation about a fixed axis by an angle channel, with its derivatives:
// E' = E [e]× a', E'' = E ([e]×² a'² + [e]× a'').
struct RotationChannel {
    Matrix3d value;
    Matrix3d rate;
    Matrix3d acceleration;
};

// The axis must have unit length, for AngleAxisd as well as for [e]×, or the rate would not be the
// derivative of the value.
RotationChannel rotateAbout(const Vector3d& axis, const Channel& angle) {
    const Matrix3d e = cross(axis);
    const Matrix3d r = Eigen::AngleAxisd(angle.value, axis).toRotationMatrix();
    return {r, r * e * angle.rate, r * (e * e * angle.rate * angle.rate + e * angle.acceleration)};
}

}  // namespace

Eigen::Quaterniond ImuMount::nominalRotation() {
    return hmd::tracking::kWandImuRotation.cast<double>().normalized();
}

Eigen::Vector3d ImuMount::nominalOffset() { return hmd::tracking::kWandImuOffset.cast<double>(); }

// The conjugate is the inverse only at unit length, hence the normalization first. The stored
// matrix turns wand vectors into world ones, the opposite of restOrientation.
MotionModel::MotionModel(const MotionConfig& config)
    : config_(config), restToWorld_(config.restOrientation.normalized().conjugate().toRotationMatrix()) {}

WandMotion MotionModel::at(std::int64_t timeNs) const {
    // Subtracting as integers keeps whole nanoseconds however large the times are; only the
    // difference becomes a double.
    const double tau = static_cast<double>(timeNs - config_.motionStartNs) * 1e-9;
    const Channel fade = fadeIn(tau, static_cast<double>(config_.rampNs) * 1e-9);

    WandMotion m;
    m.position = config_.restPosition;
    for (int k = 0; k < 3; ++k) {
        const Channel c = oscillate(config_.translation[k], fade, tau);
        m.position[k] += c.value;
        m.velocity[k] = c.rate;
        m.acceleration[k] = c.acceleration;
    }

    const RotationChannel a = rotateAbout(Vector3d::UnitX(), oscillate(config_.rotation[0], fade, tau));
    const RotationChannel b = rotateAbout(Vector3d::UnitY(), oscillate(config_.rotation[1], fade, tau));
    const RotationChannel c = rotateAbout(Vector3d::UnitZ(), oscillate(config_.rotation[2], fade, tau));
    // Wand frame to world, R = R_rest A B C, differentiated by the product rule.
    const Matrix3d r = restToWorld_ * a.value * b.value * c.value;
    const Matrix3d dr = restToWorld_ * (a.rate * b.value * c.value + a.value * b.rate * c.value +
                                        a.value * b.value * c.rate);
    // Three terms have one factor differentiated twice; the three mixed ones each arise twice,
    // hence the 2.
    const Matrix3d ddr =
        restToWorld_ * (a.acceleration * b.value * c.value + a.value * b.acceleration * c.value +
                        a.value * b.value * c.acceleration +
                        2 * (a.rate * b.rate * c.value + a.rate * b.value * c.rate + a.value * b.rate * c.rate));

    // R' = R [ω]×, hence R'' = R ([ω]×² + [ω']×).
    m.orientation = Eigen::Quaterniond(r.transpose()).normalized();
    // With the transpose on the left the rate comes out in the wand frame; on the right it would
    // be in the world frame.
    m.angularRate = uncross(r.transpose() * dr);
    const Matrix3d w = cross(m.angularRate);
    m.angularAcceleration = uncross(r.transpose() * ddr - w * w);
    return m;
}

ImuMotion imuMotion(const WandMotion& wand, const ImuMount& mount) {
    const Matrix3d wandToWorld = wand.orientation.conjugate().toRotationMatrix();
    const Vector3d& o = mount.offset;
    const Vector3d& w = wand.angularRate;

    ImuMotion imu;
    imu.orientation = (mount.rotation.conjugate() * wand.orientation).normalized();
    imu.position = wand.position + wandToWorld * o;
    imu.velocity = wand.velocity + wandToWorld * w.cross(o);
    // The offset adds a tangential and a centripetal term. At 10 rad/s across an offset of 0.05 m
    // the second is 10 * 10 * 0.05 = 5 m/s², half of gravity.
    imu.acceleration = wand.acceleration + wandToWorld * (wand.angularAcceleration.cross(o) + w.cross(w.cross(o)));
    imu.angularRate = mount.rotation.conjugate() * w;
    return imu;
}

// At rest this is not zero but minus gravity: 9.80665 m/s² upwards.
Eigen::Vector3d specificForce(const ImuMotion& imu) { return imu.orientation * (imu.acceleration - kGravity); }

hmd::tracking::WandPose wandPose(const WandMotion& wand) {
    return {wand.orientation.cast<float>(), wand.position.cast<float>()};
}

Eigen::Quaterniond forwardCameraOrientation() {
    // Columns: the camera's axes in world coordinates.
    Matrix3d cameraToWorld;
    cameraToWorld.col(0) = Vector3d::UnitX();
    cameraToWorld.col(1) = -Vector3d::UnitZ();
    cameraToWorld.col(2) = Vector3d::UnitY();
    // The transpose turns world vectors into camera ones: (0, 0.5, 0) becomes (0, 0, 0.5),
    // straight ahead. The columns must stay right-handed, or no quaternion describes them.
    return Eigen::Quaterniond(cameraToWorld.transpose());
}

MotionConfig defaultPath(double lateral, double phaseShift) {
    MotionConfig c;
    c.restPosition = Vector3d(lateral, 0.55, 0.0);
    // Upright, its top leaning a little towards the camera.
    c.restOrientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Vector3d::UnitX())).conjugate();
    c.translation = {Oscillation{0.06, 0.31, phaseShift}, Oscillation{0.15, 0.23, 0.7 + phaseShift},
                     Oscillation{0.04, 0.41, 1.9 + phaseShift}};
    c.rotation = {Oscillation{0.25, 0.37, 0.4 + phaseShift}, Oscillation{0.25, 0.53, 2.3 + phaseShift},
                  Oscillation{0.6, 0.29, 1.1 + phaseShift}};
    return c;
}

MotionConfig fastPath(double lateral, double phaseShift) {
    MotionConfig c = defaultPath(lateral, phaseShift);
    // The x swing alone peaks at 0.09 * 2π * 3.2 = 1.8 m/s, and the twist below at 0.62 * 2π * 2.3
    // = 9.0 rad/s; the other axes add the rest.
    c.translation = {Oscillation{0.09, 3.2, phaseShift}, Oscillation{0.03, 2.1, 0.7 + phaseShift},
                     Oscillation{0.03, 2.7, 1.9 + phaseShift}};
    c.rotation = {Oscillation{0.2, 2.1, 0.4 + phaseShift}, Oscillation{0.2, 1.9, 2.3 + phaseShift},
                  Oscillation{0.62, 2.3, 1.1 + phaseShift}};
    return c;
}

MotionConfig towardsCameraPath(double lateral, double phaseShift) {
    MotionConfig c = defaultPath(lateral, phaseShift);
    // Both this lean and the first rotation channel turn about x, so they add: 0.85 ± 0.45 rad
    // swings the wand between about 23 and 74 degrees from upright.
    c.restOrientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.85, Vector3d::UnitX())).conjugate();
    c.translation = {Oscillation{0.05, 0.31, phaseShift}, Oscillation{0.05, 0.23, 0.7 + phaseShift},
                     Oscillation{0.03, 0.41, 1.9 + phaseShift}};
    c.rotation = {Oscillation{0.45, 0.25, 0.4 + phaseShift}, Oscillation{0.15, 0.37, 2.3 + phaseShift},
                  Oscillation{0.5, 0.29, 1.1 + phaseShift}};
    return c;
}

MotionConfig headPath(double phaseShift) {
    MotionConfig c;
    c.motionStartNs = 0;
    c.translation = {Oscillation{0.03, 0.21, phaseShift}, Oscillation{0.02, 0.17, 1.3 + phaseShift},
                     Oscillation{0.02, 0.33, 0.3 + phaseShift}};
    c.rotation = {Oscillation{0.08, 0.19, 0.9 + phaseShift}, Oscillation{0.05, 0.31, 2.0 + phaseShift},
                  Oscillation{0.12, 0.23, 0.2 + phaseShift}};
    return c;
}

}  // namespace sim::wand
