#include "hmd/tracking/start_fix.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "hmd/tracking/wand_bootstrap.h"

namespace hmd::tracking {

using Eigen::Quaternionf;
using Eigen::Vector2f;
using Eigen::Vector3f;

namespace {

// The axes in the plane through the camera that holds a0 with the elevation
// whose sine is c: the plane meets that elevation's cone in two lines, each
// turned from a0 by its own angle within the plane; the nearer first.
struct ElevatedAxis {
    Vector3f axis;
    float turn;  // rad
};
static_vector<ElevatedAxis, 2> axesAtElevation(const Vector3f& ray, const Vector3f& a0, float c) {
    static_vector<ElevatedAxis, 2> axes;
    const Vector3f n = ray.cross(a0);
    if (!(n.norm() > 1e-6f)) return axes;
    const Vector3f e2 = n.normalized().cross(a0).normalized();
    const float A = a0.z(), B = e2.z(), R = std::hypot(A, B);
    if (!(R > 1e-6f) || std::abs(c) > R) return axes;
    const float base = std::atan2(B, A), spread = std::acos(c / R);
    const auto wrap = [](float x) { return std::remainder(x, 2.0f * static_cast<float>(M_PI)); };
    for (const float phi : {wrap(base - spread), wrap(base + spread)}) {
        axes.push_back({std::cos(phi) * a0 + std::sin(phi) * e2, std::abs(phi)});
    }
    if (axes[1].turn < axes[0].turn) std::swap(axes[0], axes[1]);
    return axes;
}

}  // namespace

static_vector<Fix, 2> refineFix(const GlassesPose& glasses, const WandPose& pose, const Vector3f& upModel,
                                std::span<const LedBlobPair> pairs, bool takeElevation, float lineSigma,
                                float elevationLimit) {
    static_vector<Fix, 2> fixes;
    const Vector3f a0 = pose.orientation.conjugate() * Vector3f::UnitZ();
    const float midOffset = 0.5f * (pairs.front().modelY + pairs.back().modelY);
    const Vector3f ray = pose.position + midOffset * a0 - glasses.position;
    const float c = upModel.z();
    const auto elevated = axesAtElevation(ray, a0, c);
    if (elevated.empty()) return fixes;
    // The position along an axis that best explains the LEDs, and how well it
    // does: LED k at t + s_k·d in the camera frame projects to (u, v), and
    // u·(t_z + s·d_z) = t_x + s·d_x is linear in t.
    struct Solved {
        Vector3f t;
        float residualSquares = 0;
    };
    const auto solveAlong = [&](const Vector3f& a) -> std::optional<Solved> {
        const Vector3f d = glasses.orientation * a;
        Eigen::Matrix3f AtA = Eigen::Matrix3f::Zero();
        Vector3f Atb = Vector3f::Zero();
        for (const LedBlobPair& p : pairs) {
            const Vector3f r1(-1.0f, 0.0f, p.imageX), r2(0.0f, -1.0f, p.imageY);
            AtA += r1 * r1.transpose() + r2 * r2.transpose();
            Atb += r1 * (p.modelY * (d.x() - p.imageX * d.z())) + r2 * (p.modelY * (d.y() - p.imageY * d.z()));
        }
        Solved solved{AtA.ldlt().solve(Atb)};
        for (const LedBlobPair& p : pairs) {
            const Vector3f x = solved.t + p.modelY * d;
            if (!(x.z() > 0.0f)) return std::nullopt;
            solved.residualSquares += Vector2f(x.x() / x.z() - p.imageX, x.y() / x.z() - p.imageY).squaredNorm();
        }
        if (!std::isfinite(solved.residualSquares)) return std::nullopt;
        return solved;
    };
    const auto own = solveAlong(a0);
    static_vector<ElevatedAxis, 2> axes;
    if (takeElevation) {
        axes = elevated;
    } else if (const auto turned = solveAlong(elevated[0].axis);
               own && turned && turned->residualSquares - own->residualSquares <= elevationLimit) {
        // The LEDs hardly show the lean: the elevation of a gravity that the
        // motion drags by a few degrees is still the better guess.
        axes.push_back(elevated[0]);
    } else if (elevated[0].turn <= kMaxElevationCorrection) {
        axes.push_back({a0, 0.0f});
    }
    for (const ElevatedAxis& axis : axes) {
        const Vector3f& a = axis.axis;
        Fix fix;
        fix.turn = axis.turn;
        if (takeElevation) {
            // The largest swing about the vertical for the line turned either
            // way; a turn that leaves the elevation out of the plane's reach
            // counts as the largest correction allowed.
            const auto heading = [](const Vector3f& v) { return std::atan2(v.y(), v.x()); };
            float swing = 0;
            for (const float turn : {lineSigma, -lineSigma}) {
                const Vector3f turned = Eigen::AngleAxisf(turn, ray.normalized()) * a0;
                const auto b = axesAtElevation(ray, turned, c);
                float d = kMaxElevationCorrection / std::max(std::sqrt(1.0f - c * c), 0.1f);
                for (const ElevatedAxis& e : b) {
                    // The turned plane's axis on the same side of the cone.
                    if (e.axis.dot(a) < std::cos(kMaxElevationCorrection)) continue;
                    d = std::abs(std::remainder(heading(e.axis) - heading(a), 2.0f * static_cast<float>(M_PI)));
                }
                swing = std::max(swing, d);
            }
            fix.headingVariance = swing * swing;
        }

        const auto solved = solveAlong(a);
        const auto orientation = rotationFromAxisAndUp(a, upModel);
        if (!solved || !orientation) continue;
        fix.residualSquares = solved->residualSquares;
        fix.elevationCost = own ? std::max(0.0f, solved->residualSquares - own->residualSquares) : 0.0f;
        fix.pose = {*orientation, glasses.position + glasses.orientation.conjugate() * solved->t};
        fixes.push_back(fix);
    }
    return fixes;
}

MeanFix meanOfFixes(const Quaternionf& last, std::span<const Quaternionf> earlier, float headingSigma) {
    // The turns from the last fix to each, in the world frame the error-state
    // turns: q = last · Exp(−δθ).
    Vector3f sum = Vector3f::Zero();
    for (const Quaternionf& q : earlier) {
        Quaternionf d = last.conjugate() * q;
        if (d.w() < 0.0f) d.coeffs() = -d.coeffs();
        const Eigen::AngleAxisf turn(d);
        const Vector3f theta = turn.angle() * turn.axis();
        if (!(theta.norm() <= 3.0f * headingSigma)) return {last};
        sum += theta;
    }
    const std::size_t count = earlier.size() + 1;
    const Vector3f mean = sum / static_cast<float>(count);
    const float angle = mean.norm();
    if (!(angle > 0.0f)) return {last, count};
    return {(last * Quaternionf(Eigen::AngleAxisf(angle, mean / angle))).normalized(), count};
}

float lineDirectionSigma(std::span<const LedBlobPair> pairs, float blobVariance) {
    const auto [first, last] = std::minmax_element(
        pairs.begin(), pairs.end(), [](const LedBlobPair& a, const LedBlobPair& b) { return a.modelY < b.modelY; });
    const float length2 = Vector2f(last->imageX - first->imageX, last->imageY - first->imageY).squaredNorm();
    if (!(length2 > 0.0f)) return 0.0f;
    return std::sqrt(12.0f * blobVariance / (static_cast<float>(pairs.size()) * length2));
}

}  // namespace hmd::tracking
