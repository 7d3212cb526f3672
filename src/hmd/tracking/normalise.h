#pragma once

#include <Eigen/Core>

// v divided by its length, or v itself when that length is 0: a zero direction
// stays zero rather than becoming NaN.
namespace hmd::tracking {

template <typename Derived>
typename Derived::PlainObject normalisedIfNonZero(const Eigen::MatrixBase<Derived>& v) noexcept {
    typename Derived::PlainObject p = v;
    const auto n = p.norm();
    if (n != 0) p /= n;
    return p;
}

}  // namespace hmd::tracking
