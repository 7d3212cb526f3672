#pragma once

#include <cmath>
#include <cstdint>

namespace sim::wand {

// Device time of tick n of a clock that ticks at rateHz from firstNs. Each tick
// is rounded on its own, not accumulated, so that a rate which does not divide a
// second evenly (60 Hz) does not drift.
inline std::int64_t tickTimeNs(std::int64_t firstNs, double rateHz, std::int64_t tick) {
    return firstNs + std::llround(static_cast<double>(tick) * 1e9 / rateHz);
}

}  // namespace sim::wand
