/*
 * Turns two IMU samples into one strapdown step. integrateImu removes the biases and hands the
 * corrected rates and forces to preintegrateImu, which builds rotation, velocity and position
 * increments in the earlier IMU frame without using attitude, velocity or gravity.
 * applyImuIncrement then turns those increments into the world with the attitude held before the
 * step, and adds gravity.
 */
#include "hmd/tracking/imu_utils.h"

#include "logg/log.h"

namespace hmd::tracking {

Eigen::Quaternionf quaternionRate(const Eigen::Vector3f& omega, const Eigen::Quaternionf& q) {
    const float x = q.x(), y = q.y(), z = q.z(), w = q.w();
    const float ox = omega.x(), oy = omega.y(), oz = omega.z();
    return Eigen::Quaternionf(-0.5f * (x * ox + y * oy + z * oz),  // w
                              0.5f * (w * ox + y * oz - z * oy),   // x
                              0.5f * (w * oy + z * ox - x * oz),   // y
                              0.5f * (w * oz + x * oy - y * ox));  // z
}

Eigen::Quaternionf rk4RotationIncrement(const Eigen::Vector3f& omega0, const Eigen::Vector3f& omega1, float h) {
    using Coeffs = Eigen::Vector4f;
    const Coeffs q0 = Eigen::Quaternionf::Identity().coeffs();
    const Eigen::Vector3f omegaMid = 0.5f * omega0 + 0.5f * omega1;
    const float halfStep = static_cast<float>(static_cast<double>(h) / 2.0);
    const auto at = [](const Coeffs& c) { return Eigen::Quaternionf(c); };

    const Coeffs k1 = quaternionRate(omega0, at(q0)).coeffs();
    const Coeffs k2 = quaternionRate(omegaMid, at(q0 + halfStep * k1)).coeffs();
    const Coeffs k3 = quaternionRate(omegaMid, at(q0 + halfStep * k2)).coeffs();
    const Coeffs k4 = quaternionRate(omega1, at(q0 + h * k3)).coeffs();
    // The stages are summed as plain four-vectors and drift slightly off unit length, so only the
    // final sum is normalized. At zero rate every slope is zero and the identity comes out exact.
    Eigen::Quaternionf q(Coeffs(q0 + h * (k1 + 2.0f * k2 + 2.0f * k3 + k4) * 0.16666667f));
    if (q.squaredNorm() > 0.0f) q.normalize();
    return q;
}

ImuIncrement preintegrateImu(const Eigen::Vector3f& omega0, const Eigen::Vector3f& omega1, const Eigen::Vector3f& a0,
                             const Eigen::Vector3f& a1, float dt) {
    ImuIncrement inc;
    inc.dt = dt;
    inc.dq = rk4RotationIncrement(omega0, omega1, dt);
    // The force is interpolated linearly in the earlier frame; only the
    // whole-interval rotation is used to bring the later sample there.
    const Eigen::Vector3f a1InStart = inc.dq * a1;
    const Eigen::Vector3f aMid = 0.5f * a0 + 0.5f * a1InStart;
    // The mid-point of the first half lies a quarter of the way through, hence this sample and the
    // halved weight c12. For a constant force of 1 and dt = 0.01, dv = 0.01, vHalf = 0.005 and dp
    // = (0.02 + 0.01) · 0.01 / 6 = 5e-5.
    const Eigen::Vector3f aQuarter = 0.75f * a0 + 0.25f * a1InStart;
    const float c6 = static_cast<float>(static_cast<double>(dt) * (1.0 / 6.0));
    const float c12 = static_cast<float>(static_cast<double>(dt) * (1.0 / 6.0) * 0.5);
    // Simpson's rule three times: velocity over the interval, velocity at its
    // mid-point, and position from rest through those two velocities.
    inc.dv = (a0 + 4.0f * aMid + a1InStart) * c6;
    const Eigen::Vector3f vHalf = (a0 + 4.0f * aQuarter + aMid) * c12;
    inc.dp = (4.0f * vHalf + inc.dv) * c6;
    return inc;
}

void applyImuIncrement(const ImuIncrement& increment, Eigen::Quaternionf& orientation, Eigen::Vector3f& position,
                       Eigen::Vector3f& velocity) {
    const float dt = increment.dt;
    // Taken before orientation is overwritten, because dp and dv are expressed in the earlier IMU
    // frame.
    const Eigen::Quaternionf toWorld = orientation.inverse();
    orientation = increment.dq.inverse() * orientation;
    const float halfDt2 = static_cast<float>(0.5 * static_cast<double>(dt * dt));
    // Position goes first: it needs the velocity from before the step.
    position = position + velocity * dt + toWorld * increment.dp + kStandardGravity * halfDt2;
    velocity = velocity + toWorld * increment.dv + kStandardGravity * dt;
}

core::Result<> integrateImu(const ImuSample& s0, const ImuSample& s1, TrackerState& state) {
    if (s1.timestampNs == s0.timestampNs) return logg::internalError(LOGG_HERE, "IMU samples have the same timestamp");
    // Subtracting before converting keeps the nanoseconds that a float would lose from a large
    // stamp: 1,000,000 ns becomes 0.001 s.
    const float dt = static_cast<float>(s1.timestampNs - s0.timestampNs) * 1e-9f;
    const ImuIncrement inc = preintegrateImu(s0.gyro - state.gyroBias, s1.gyro - state.gyroBias,
                                             correctedForce(state, s0.accel), correctedForce(state, s1.accel), dt);
    applyImuIncrement(inc, state.orientation, state.position, state.velocity);
    return {};
}

}  // namespace hmd::tracking
