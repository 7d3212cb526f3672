#include "hmd/tracking/imu_jacobians.h"

#include "hmd/tracking/error_state.h"

namespace hmd::tracking {
namespace {

using Eigen::Matrix3f;
using Eigen::Vector3f;

// The sensitivities are integrals of R(s), the rotation from the IMU frame at
// s into the frame at 0, against polynomials in s. R is replaced by the cubic
// through its values at 0, h/3, 2h/3 and h (a product rule of fourth order,
// the nodes of Simpson's 3/8 rule), whose integrals against those polynomials
// are exact. Writing R(τh) = I + c1·τ + c2·τ² + c3·τ³ keeps zero rates exact:
// every c vanishes and the closed forms remain.
struct Cubic {
    std::array<Matrix3f, 4> r;  // r[0] = I
};

Cubic cubicThrough(const Matrix3f& r1, const Matrix3f& r2, const Matrix3f& r3) {
    const Matrix3f d1 = r1 - Matrix3f::Identity();
    const Matrix3f d2 = r2 - Matrix3f::Identity();
    const Matrix3f d3 = r3 - Matrix3f::Identity();
    // The inverse of the Vandermonde matrix of the nodes 1/3, 2/3, 1.
    Cubic c;
    c.r[0] = Matrix3f::Identity();
    c.r[1] = 9.0f * d1 - 4.5f * d2 + d3;
    c.r[2] = -22.5f * d1 + 18.0f * d2 - 4.5f * d3;
    c.r[3] = 13.5f * d1 - 13.5f * d2 + 4.5f * d3;
    return c;
}

// The weights 1 / f(k) that one integral over τ in [0, 1] puts on the
// coefficients r_k of the cubic.
template <typename Denominator>
constexpr std::array<float, 4> weights(Denominator f) {
    std::array<float, 4> w{};
    for (int k = 0; k < 4; ++k) w[k] = static_cast<float>(1.0 / f(static_cast<double>(k)));
    return w;
}

Matrix3f moment(const Cubic& c, const std::array<float, 4>& w) {
    return c.r[0] * w[0] + c.r[1] * w[1] + c.r[2] * w[2] + c.r[3] * w[3];
}

// R against 1, τ, (1−τ) and (1−τ)τ. (1−τ) turns a nested integral
// ∫₀¹∫₀^t f into a single one, so ∫(1−τ)R is also ∫A with A(τ) = ∫₀^τ R, and
// ∫(1−τ)τR is ∫C with C(τ) = ∫₀^τ u·R(u) du.
constexpr auto kR = weights([](double k) { return k + 1; });
constexpr auto kTauR = weights([](double k) { return k + 2; });
constexpr auto kRestR = weights([](double k) { return (k + 1) * (k + 2); });
constexpr auto kRestTauR = weights([](double k) { return (k + 2) * (k + 3); });
// A against τ, (1−τ) and (1−τ)τ.
constexpr auto kTauA = weights([](double k) { return (k + 1) * (k + 3); });
constexpr auto kRestA = weights([](double k) { return (k + 1) * (k + 2) * (k + 3); });
constexpr auto kRestTauA = weights([](double k) { return (k + 1) * (k + 3) * (k + 4); });
// C against τ, (1−τ) and (1−τ)τ.
constexpr auto kTauC = weights([](double k) { return (k + 2) * (k + 4); });
constexpr auto kRestC = weights([](double k) { return (k + 2) * (k + 3) * (k + 4); });
constexpr auto kRestTauC = weights([](double k) { return (k + 2) * (k + 4) * (k + 5); });

}  // namespace

ImuIncrementWithJacobians preintegrateImuWithJacobians(const Vector3f& omega0, const Vector3f& omega1,
                                                       const Vector3f& a0, const Vector3f& a1, float dt) {
    ImuIncrementWithJacobians out;
    out.increment = preintegrateImu(omega0, omega1, a0, a1, dt);
    const ImuIncrement& inc = out.increment;
    auto& b = out.jacobians.b;

    const float h = dt;
    const float third = static_cast<float>(static_cast<double>(h) / 3.0);
    const float twoThirds = static_cast<float>(2.0 * static_cast<double>(h) / 3.0);
    const Vector3f omegaThird = (2.0f / 3.0f) * omega0 + (1.0f / 3.0f) * omega1;
    const Vector3f omegaTwoThirds = (1.0f / 3.0f) * omega0 + (2.0f / 3.0f) * omega1;
    const Cubic c = cubicThrough(rk4RotationIncrement(omega0, omegaThird, third).toRotationMatrix(),
                                 rk4RotationIncrement(omega0, omegaTwoThirds, twoThirds).toRotationMatrix(),
                                 inc.dq.toRotationMatrix());

    // The specific force in the frame at 0: a0 + τ·Δ.
    const Matrix3f a0x = crossMatrix(a0);
    const Matrix3f deltaX = crossMatrix(inc.dq * a1 - a0);

    const float h2 = h * h, h3 = h2 * h, h4 = h3 * h;

    const Matrix3f intR = moment(c, kR);
    const Matrix3f intTauR = moment(c, kTauR);
    const Matrix3f intA = moment(c, kRestR);
    const Matrix3f intC = moment(c, kRestTauR);

    // A nested integral ∫₀^h ∫₀^t f ds dt is ∫₀^h (h − s)·f(s) ds.
    b[0] = -h * intR;
    b[4] = b[0];
    b[5] = -h2 * intTauR;
    b[7] = b[5];
    b[3] = -h2 * intA;
    b[9] = -h3 * intC;
    b[2] = h2 * (a0x * intA + deltaX * moment(c, kTauA));
    b[1] = h3 * (a0x * moment(c, kRestA) + deltaX * moment(c, kRestTauA));
    b[6] = -h3 * (a0x * intC + deltaX * moment(c, kTauC));
    b[8] = -h4 * (a0x * moment(c, kRestC) + deltaX * moment(c, kRestTauC));
    return out;
}

}  // namespace hmd::tracking
