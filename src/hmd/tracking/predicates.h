#pragma once

#include <cstdint>
#include <span>

// Orientation and in-circle signs of image points, exact for every single-
// precision input: a fast floating-point filter decides almost every call and
// adaptive expansion arithmetic the rest.
namespace hmd::tracking {

struct Point2 {
    float x = 0;
    float y = 0;
};

// +1 if a, b, c turn counterclockwise, -1 if clockwise, 0 if collinear.
int orient2d(Point2 a, Point2 b, Point2 c) noexcept;

// For counterclockwise a, b, c: +1 if d lies inside their circle, -1 outside,
// 0 on it; the signs flip when a, b, c are clockwise.
int incircle(Point2 a, Point2 b, Point2 c, Point2 d) noexcept;

inline int orient2d(std::span<const Point2> points, std::uint16_t a, std::uint16_t b, std::uint16_t c) noexcept {
    return orient2d(points[a], points[b], points[c]);
}

inline int incircle(std::span<const Point2> points, std::uint16_t a, std::uint16_t b, std::uint16_t c,
                    std::uint16_t d) noexcept {
    return incircle(points[a], points[b], points[c], points[d]);
}

}  // namespace hmd::tracking
