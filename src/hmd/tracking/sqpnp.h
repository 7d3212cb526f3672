#pragma once

#include <cstdint>
#include <span>
#include <system_error>

#include <Eigen/Core>

#include "core/error_category.h"
#include "core/result.h"

// Perspective-n-point for collinear points: the LEDs at offsets s lie at
// t + s d in the camera frame, and d is found by sequential quadratic
// programming on the unit sphere, started from the eigenvectors of the cost.
namespace hmd::tracking::sqpnp {

enum class Error {
    DegenerateInput = 1,
    NoSolutionsFound = 2,
};

class ErrorErrorCategory final : public core::TableErrorCategory {
public:
    constexpr ErrorErrorCategory() noexcept;
};

const std::error_category& errorCategory() noexcept;
std::error_code make_error_code(Error e) noexcept;

// A blob's normalised image point and its LED's offset along the wand, metres.
struct Correspondence {
    float x = 0;
    float y = 0;
    float s = 0;
};

struct SqpnpSolution {
    Eigen::Vector3f r = Eigen::Vector3f::Zero();  // the iteration's result, not normalised
    Eigen::Vector3f d = Eigen::Vector3f::Zero();  // unit direction of the LED line
    Eigen::Vector3f t = Eigen::Vector3f::Zero();  // the point at offset 0
    std::uint32_t iterations = 0;
    float cost = 0;
};

// correspondences: sorted by offset, at least 4 (fewer: std::errc::invalid_argument).
// The lowest-cost solution in front of the camera, DegenerateInput when the
// image points cannot fix a line, NoSolutionsFound when none lies in front.
core::Result<SqpnpSolution> solve(std::span<const Correspondence> correspondences);

}  // namespace hmd::tracking::sqpnp

template <>
struct std::is_error_code_enum<hmd::tracking::sqpnp::Error> : std::true_type {};
