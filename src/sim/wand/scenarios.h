#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/wand/glasses.h"

// Synthetic conditions harder than the clean wands: clutter, dropouts, merged
// and self-occluded LEDs, noise heavier than the tracker is told, IMU errors,
// a mount off nominal, a moving head, fast motion, up to four wands of two
// layouts and a hand over part of a wand. Each seed draws its own noise,
// biases, phases and errors.
namespace sim::wand {

struct Scenario {
    std::string name;
    GlassesConfig glasses;
    std::vector<SyntheticWandConfig> wands;
    // The IMU samples start at firstSampleNs; the wands rest until stillEndNs
    // and then move until endNs.
    std::int64_t firstSampleNs = 0;
    std::int64_t stillEndNs = 0;
    std::int64_t endNs = 0;
    // The wands rest long enough for a first pose, and the LEDs are in view at
    // the start; the clean scenarios are those of the tracker's tuning.
    bool clean = false;
    // What the scenario's physics leaves unobservable, or empty.
    std::string limit;
};

// Every scenario, for one seed, with motionNs of motion after the rest.
std::vector<Scenario> hardScenarios(std::uint64_t seed, std::int64_t motionNs);

}  // namespace sim::wand
