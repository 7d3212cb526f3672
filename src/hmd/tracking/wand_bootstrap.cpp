#include "hmd/tracking/wand_bootstrap.h"

#include <array>
#include <cmath>
#include <limits>

#include <Eigen/QR>

#include "hmd/tracking/bootstrap_csv.h"
#include "hmd/tracking/sqpnp.h"
#include "hmd/tracking/normalise.h"
#include "logg/log.h"
#include "utils/static_vector.h"

namespace hmd::tracking {
namespace {

constexpr float kMaxUpZ = 0.96f;
constexpr int kPolishSteps = 4;

float reprojectionCost(std::span<const sqpnp::Correspondence> cs, const Eigen::Vector3f& t, const Eigen::Vector3f& d) {
    float cost = 0;
    for (const sqpnp::Correspondence& c : cs) {
        const Eigen::Vector3f x = t + c.s * d;
        if (!(x.z() > 0.0f)) return std::numeric_limits<float>::infinity();
        cost += Eigen::Vector2f(x.x() / x.z() - c.x, x.y() / x.z() - c.y).squaredNorm();
    }
    return cost;
}

// The solver's algebraic cost weighs each LED by its depth squared and so
// leans the line towards the nearer LEDs, by degrees where the row is seen
// foreshortened: Gauss-Newton steps on the reprojection error itself move it
// to the line the image supports.
void polishLine(std::span<const sqpnp::Correspondence> cs, Eigen::Vector3f& t, Eigen::Vector3f& d) {
    float cost = reprojectionCost(cs, t, d);
    for (int step = 0; step < kPolishSteps && std::isfinite(cost); ++step) {
        const Eigen::Vector3f b1 = d.unitOrthogonal();
        const Eigen::Vector3f b2 = d.cross(b1);
        Eigen::Matrix<float, 5, 5> h = Eigen::Matrix<float, 5, 5>::Zero();
        Eigen::Matrix<float, 5, 1> g = Eigen::Matrix<float, 5, 1>::Zero();
        for (const sqpnp::Correspondence& c : cs) {
            const Eigen::Vector3f x = t + c.s * d;
            const float iz = 1.0f / x.z();
            const Eigen::Vector2f r(x.x() * iz - c.x, x.y() * iz - c.y);
            Eigen::Matrix<float, 2, 3> jp;
            jp << iz, 0.0f, -x.x() * iz * iz, 0.0f, iz, -x.y() * iz * iz;
            Eigen::Matrix<float, 2, 5> j;
            j << jp, c.s * (jp * b1), c.s * (jp * b2);
            h += j.transpose() * j;
            g += j.transpose() * r;
        }
        const Eigen::Matrix<float, 5, 1> dx = h.ldlt().solve(-g);
        if (!dx.allFinite()) return;
        const Eigen::Vector3f t1 = t + dx.head<3>();
        const Eigen::Vector3f d1 = (d + dx[3] * b1 + dx[4] * b2).normalized();
        const float cost1 = reprojectionCost(cs, t1, d1);
        if (!(cost1 < cost)) return;
        t = t1;
        d = d1;
        cost = cost1;
    }
}

Eigen::Matrix3f crossMatrix(const Eigen::Vector3f& v) noexcept {
    Eigen::Matrix3f m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

}  // namespace

core::Result<Eigen::Quaternionf> rotationFromAxisAndUp(const Eigen::Vector3f& a, const Eigen::Vector3f& upIn) {
    if (std::abs(upIn.z()) > kMaxUpZ || std::abs(a.z()) > kMaxUpZ) return std::errc::invalid_argument;
    // An up whose lean from the axis differs from the axis's own lean from the
    // world's up (the attitude and the LEDs disagree while the wand moves) fits
    // no rotation: the basis below would not be orthonormal, and the quaternion
    // made of it would turn the axis away from the LEDs' line. The axis holds;
    // up keeps only its direction about it.
    const float across = std::sqrt(std::max(0.0f, 1.0f - a.z() * a.z()));
    const Eigen::Vector2f upAcross = upIn.head<2>().normalized() * across;
    const Eigen::Vector3f g(upAcross.x(), upAcross.y(), a.z());
    // Up in the wand basis (x, c, a) with c = a × x has components (g.x, g.y,
    // g.z): x solves u·x + w·(σa × x) = up - g.z·a, taking the larger of g.x and
    // g.y as u to keep the system well conditioned.
    float u = g.x(), w = g.y(), sigma = 1.0f;
    if (std::abs(g.x()) < std::abs(g.y())) {
        u = g.y();
        w = g.x();
        sigma = -1.0f;
    }
    const Eigen::Matrix3f m = u * Eigen::Matrix3f::Identity() + w * crossMatrix(sigma * a);
    const Eigen::Vector3f b = Eigen::Vector3f::UnitZ() - g.z() * a;
    const Eigen::Vector3f x = normalisedIfNonZero(m.colPivHouseholderQr().solve(b));
    const Eigen::Vector3f c = sigma * normalisedIfNonZero(a.cross(x));
    Eigen::Matrix3f r;
    if (sigma > 0) {
        r << x, c, a;
    } else {
        r << c, x, a;
    }
    return Eigen::Quaternionf(Eigen::Matrix3f(r.transpose()));
}

core::Result<WandPose> estimateWandPose(const Eigen::Quaternionf& glassesOrientation,
                                        const Eigen::Vector3f& glassesPosition, const Eigen::Vector3f& up,
                                        std::span<const LedBlobPair> pairs) {
    return estimateWandPose(glassesOrientation, glassesPosition, up, pairs, bootstrapCsvWriter());
}

core::Result<WandPose> estimateWandPose(const Eigen::Quaternionf& glassesOrientation,
                                        const Eigen::Vector3f& glassesPosition, const Eigen::Vector3f& up,
                                        std::span<const LedBlobPair> pairs, utils::csv::CsvWriter& recording) {
    if (pairs.size() < 4) return std::errc::invalid_argument;

    static_vector<sqpnp::Correspondence, kMaxModelPoints> correspondences;
    for (const LedBlobPair& p : pairs) {
        // Insertion keeps pairs of equal offset in their given order.
        sqpnp::Correspondence c{p.imageX, p.imageY, p.modelY};
        correspondences.push_back(c);
        for (std::size_t i = correspondences.size() - 1; i > 0 && correspondences[i - 1].s > c.s; --i) {
            std::swap(correspondences[i - 1], correspondences[i]);
        }
    }

    // With only four correspondences the fifth point of the row is not a
    // number, which no reader mistakes for a coordinate.
    std::array<float, 10> row;
    row.fill(std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < 5 && i < correspondences.size(); ++i) {
        row[2 * i] = correspondences[i].x;
        row[2 * i + 1] = correspondences[i].y;
    }
    recording.writeRow(row);

    const auto solution = sqpnp::solve({correspondences.data(), correspondences.size()});
    if (!solution) return logg::logAndReturnError(LOGG_HERE, solution.error(), "failed to estimate wand pose");

    Eigen::Vector3f t = solution->t, d = solution->d;
    polishLine({correspondences.data(), correspondences.size()}, t, d);
    const Eigen::Quaternionf toWorld = glassesOrientation.conjugate();
    const Eigen::Vector3f axis = toWorld * d;
    const auto orientation = rotationFromAxisAndUp(axis, up);
    if (!orientation) return orientation.error();
    return WandPose{*orientation, glassesPosition + toWorld * t};
}

}  // namespace hmd::tracking
