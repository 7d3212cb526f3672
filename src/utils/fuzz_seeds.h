#pragma once

#include <cstdint>
#include <vector>

// Every *_fuzz.cpp defines utils::fuzzSeeds(): a few small valid inputs made by
// the code's own encoders. The stand-alone driver (cmake/fuzz_driver.cpp)
// writes them out with `--write-seeds DIR`, which is how the corpus kept in the
// tree beside each target was first filled; when an encoder changes, write
// them again over the old seeds.
namespace utils {

std::vector<std::vector<std::uint8_t>> fuzzSeeds();

}  // namespace utils
