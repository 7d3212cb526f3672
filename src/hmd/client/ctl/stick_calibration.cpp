#include "hmd/client/ctl/stick_calibration.h"

#include <algorithm>
#include <cmath>

namespace hmd::client {
namespace {

// byte / 255 - 0.5, doubled by adding it to itself: 0 gives -1, 255 gives 1.
float centred(std::uint8_t raw) {
    const float half = static_cast<float>(raw) / 255.0f - 0.5f;
    return half + half;
}

// A value outside the range pulls the bound 1 % of the way towards it.
void widen(float value, float& min, float& max) {
    if (min > value) min = min * 0.99f + value * 0.01f;
    if (value > max) max = max * 0.99f + value * 0.01f;
}

float normaliseSigned(float value, float min, float max) {
    if (value < 0) return value / -min;
    return value / max;
}

}  // namespace

StickValues updateStickCalibration(StickCalibration& c, std::uint8_t rawX, std::uint8_t rawY, std::uint8_t rawTrigger) {
    const float x = centred(rawX);
    const float y = centred(rawY);
    const float t = centred(rawTrigger);
    widen(x, c.stickXMin, c.stickXMax);
    widen(y, c.stickYMin, c.stickYMax);
    widen(t, c.triggerMin, c.triggerMax);

    const float xn = normaliseSigned(x, c.stickXMin, c.stickXMax);
    const float yn = normaliseSigned(y, c.stickYMin, c.stickYMax);
    const float tn = std::clamp((t - c.triggerMin) / (c.triggerMax - c.triggerMin), 0.0f, 1.0f);

    const float m2 = xn * xn + yn * yn;
    float dx = xn;
    float dy = yn;
    if (m2 > 0) {
        const float length = std::sqrt(m2);
        dx = xn / length;
        dy = yn / length;
    }
    const float m = std::clamp(std::sqrt(m2), 0.0f, 1.0f);
    // A half period of the sine from its trough gives the flat start; the
    // linear fifth keeps small deflections from vanishing altogether. The sum of
    // the two weights is exactly 1 in single precision.
    constexpr double kPi = 3.141592653589793;
    constexpr double kHalfPi = 1.5707963267948966;
    const float angle = static_cast<float>(static_cast<double>(m) * kPi - kHalfPi);
    const float s = std::sin(angle);
    constexpr float kLinearWeight = 0.199999988f;
    const float r = (s * 0.5f + 0.5f) * 0.8f + m * kLinearWeight;
    return {std::clamp(r * dx, -1.0f, 1.0f), std::clamp(r * dy, -1.0f, 1.0f), tn};
}

}  // namespace hmd::client
