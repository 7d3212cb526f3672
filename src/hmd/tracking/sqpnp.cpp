/*
 * Finds the line t + s d whose points best match their image points. solve() first eliminates t,
 * which is linear in d, so that the cost becomes a quadratic form Ω in the unit direction alone.
 * Solver then iterates from the eigenvectors of Ω in both signs, drops results behind the camera
 * and keeps the cheapest at the front of its list, which solve() returns.
 */
#include "hmd/tracking/sqpnp.h"

#include <algorithm>
#include <array>
#include <limits>

#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include "hmd/tracking/normalise.h"
#include "utils/static_vector.h"

namespace hmd::tracking::sqpnp {
namespace {

constexpr std::array<core::ErrorText, 2> kTexts{{
    {1, "degenerate input"},
    {2, "no solutions found"},
}};

}  // namespace

// Defined ahead of the category object because constinit needs the constructor's body at that
// point to initialise the object at compile time.
constexpr ErrorErrorCategory::ErrorErrorCategory() noexcept
    : TableErrorCategory("sqpnp", kTexts, "unknown sqpnp error code") {}

namespace {

constinit core::ImmortalCategory<ErrorErrorCategory> category;

constexpr int kMaxIterations = 15;
// Compared with the squared step, so the iteration stops at a step length of 1e-6.
constexpr float kStepTolerance = 1e-12f;
constexpr float kDegenerateDeterminant = 1e-10f;
constexpr float kRankThreshold = 1e-8f;

// Q = AᵀA for the algebraic image error A·X = (x Z - X, y Z - Y, 0).
Eigen::Matrix3f errorMatrix(const Correspondence& c) noexcept {
    Eigen::Matrix3f q;
    q << 1, 0, -c.x, 0, 1, -c.y, -c.x, -c.y, c.x * c.x + c.y * c.y;
    return q;
}

class Solver {
public:
    Solver(const Eigen::Matrix3f& omega, const Eigen::Matrix3f& t, float firstOffset)
        : omega_(omega), t_(t), firstOffset_(firstOffset) {}

    // Newton steps on the first-order conditions of min rᵀΩr under |r|² = 1.
    void runSqp(const Eigen::Vector3f& start) {
        Eigen::Vector3f r = normalisedIfNonZero(start);
        std::uint32_t iterations = 0;
        for (;;) {
            // The unknowns are the step and the constraint's multiplier. From a unit eigenvector
            // with eigenvalue σ, a zero step with multiplier -σ already solves the system, so such
            // a start ends after one iteration, rounding aside.
            Eigen::Matrix4f kkt = Eigen::Matrix4f::Zero();
            kkt.topLeftCorner<3, 3>() = omega_;
            kkt.topRightCorner<3, 1>() = r;
            kkt.bottomLeftCorner<1, 3>() = r.transpose();
            Eigen::Vector4f rhs;
            rhs.head<3>() = -omega_ * r;
            rhs[3] = -(r.squaredNorm() - 1.0f);
            // The zero in the corner makes the matrix indefinite, which rules out a plain Cholesky
            // solve.
            const Eigen::Vector4f step = kkt.colPivHouseholderQr().solve(rhs);
            const Eigen::Vector3f delta = step.head<3>();
            r += delta;
            ++iterations;
            if (delta.squaredNorm() < kStepTolerance || iterations >= kMaxIterations) break;
        }
        handleSolution(iterations, r);
    }

    float best() const noexcept { return best_; }
    const static_vector<SqpnpSolution, 6>& solutions() const noexcept { return solutions_; }

private:
    void handleSolution(std::uint32_t iterations, const Eigen::Vector3f& r) {
        SqpnpSolution s;
        s.r = r;
        // The last step can leave r off unit length, and both t and the cost hold for a unit
        // direction only.
        s.d = normalisedIfNonZero(r);
        s.t = t_ * s.d;
        // The LED nearest offset 0 must lie in front of the camera.
        if (!((s.t + firstOffset_ * s.d).z() > 0)) return;
        s.cost = s.d.dot(omega_ * s.d);
        s.iterations = iterations;
        solutions_.push_back(s);
        // The strict comparison keeps the earlier of two equal costs. The swap holds the cheapest
        // solution at the front; the order of the others carries no meaning.
        if (s.cost < best_) {
            if (solutions_.size() > 1) std::swap(solutions_.front(), solutions_.back());
            best_ = s.cost;
        }
    }

    Eigen::Matrix3f omega_;
    Eigen::Matrix3f t_;
    float firstOffset_;
    float best_ = std::numeric_limits<float>::max();
    // Room for three eigenvectors in two signs, each adding at most one solution.
    static_vector<SqpnpSolution, 6> solutions_;
};

}  // namespace

// Error categories compare by address, so this and make_error_code() must hand out the same
// object.
const std::error_category& errorCategory() noexcept { return category.object; }

std::error_code make_error_code(Error e) noexcept { return {static_cast<int>(e), category.object}; }

core::Result<SqpnpSolution> solve(std::span<const Correspondence> correspondences) {
    if (correspondences.size() < 4) return std::errc::invalid_argument;

    Eigen::Matrix3f sq = Eigen::Matrix3f::Zero();
    Eigen::Matrix3f ssq = Eigen::Matrix3f::Zero();
    for (const Correspondence& c : correspondences) {
        const Eigen::Matrix3f q = errorMatrix(c);
        sq += q;
        ssq += c.s * q;
    }
    // Cofactor expansion and adjugate: the same arithmetic on every platform.
    Eigen::Matrix3f cof;
    // The cyclic indices bring the cofactor's sign with them: (0, 1) gives sq(1,2) sq(2,0) -
    // sq(1,0) sq(2,2), so no alternating factor is needed.
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
            cof(i, j) = sq(i1, j1) * sq(i2, j2) - sq(i1, j2) * sq(i2, j1);
        }
    }
    const float det = sq(0, 0) * cof(0, 0) + sq(0, 1) * cof(0, 1) + sq(0, 2) * cof(0, 2);
    // If all image points coincide, t can slide along their common ray and the determinant
    // vanishes. Written as a negation, the test rejects NaN as well.
    if (!(std::abs(det) > kDegenerateDeterminant)) return Error::DegenerateInput;
    const Eigen::Matrix3f inverse = cof.transpose() / det;
    // For a direction d, t = T d minimises the cost.
    const Eigen::Matrix3f t = -inverse * ssq;

    Eigen::Matrix3f omega = Eigen::Matrix3f::Zero();
    for (const Correspondence& c : correspondences) {
        // With t = T d the point at offset s is (s I + T) d, so m maps the direction straight to
        // the point.
        const Eigen::Matrix3f m = c.s * Eigen::Matrix3f::Identity() + t;
        omega += m.transpose() * errorMatrix(c) * m;
    }

    // Ω is symmetric and has no negative eigenvalues, so its singular values are its eigenvalues,
    // largest first, and the columns of U its eigenvectors.
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(omega, Eigen::ComputeFullU);
    const Eigen::Vector3f sigma = svd.singularValues();
    const Eigen::Matrix3f u = svd.matrixU();
    // The numerical rank as the library defines it, counted here directly.
    const float rankThreshold = std::max(sigma[0] * kRankThreshold, std::numeric_limits<float>::min());
    int rank = 0;
    while (rank < 3 && sigma[rank] >= rankThreshold) ++rank;
    // With two vanishing eigenvalues a whole plane of directions costs the same.
    if (rank < 2) return Error::DegenerateInput;

    // Relies on the sorting by offset: the first correspondence supplies the LED tested for lying
    // in front.
    Solver solver(omega, t, correspondences.front().s);
    for (int k = 2; k >= 0; --k) {
        // sigma[k] is the cost at eigenvector k, and the remaining ones start no lower. best()
        // stays at the largest float until a solution is accepted, so the search cannot stop
        // before that.
        if (k < rank && sigma[k] > solver.best()) break;
        solver.runSqp(u.col(k));
        // The cost is the same for d and -d, but t changes sign too, so the front test has to
        // choose between them.
        solver.runSqp(-u.col(k));
    }
    if (solver.solutions().empty()) return Error::NoSolutionsFound;
    return solver.solutions().front();
}

}  // namespace hmd::tracking::sqpnp
