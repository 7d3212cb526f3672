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

Eigen::Matrix3f crossMatrix(const Eigen::Vector3f& v) noexcept {
    Eigen::Matrix3f m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

}  // namespace

core::Result<Eigen::Quaternionf> rotationFromAxisAndUp(const Eigen::Vector3f& a, const Eigen::Vector3f& g) {
    if (std::abs(g.z()) > kMaxUpZ) return std::errc::invalid_argument;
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

    const Eigen::Quaternionf toWorld = glassesOrientation.conjugate();
    const Eigen::Vector3f axis = toWorld * solution->d;
    const auto orientation = rotationFromAxisAndUp(axis, up);
    if (!orientation) return orientation.error();
    return WandPose{*orientation, glassesPosition + toWorld * solution->t};
}

}  // namespace hmd::tracking
