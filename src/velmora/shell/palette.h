#pragma once

#include <cstdint>
#include <map>

namespace velmora::shell {

// The application's colours, 32-bit ARGB.
struct QVColors {
    static constexpr std::uint32_t offWhite = 0xFFDCDCDC;
    static constexpr std::uint32_t darkGrey = 0xFF323643;
    static constexpr std::uint32_t lightGrey = 0xFF606470;
    static constexpr std::uint32_t orange = 0xFFF15922;
    static constexpr std::uint32_t white = 0xFFF7F7F7;
};

// Ten shades of colour keyed 50, 100, 200, ..., 900: lighter below 500, darker
// above, the colour itself at 500.
std::map<int, std::uint32_t> createMaterialColor(std::uint32_t colour);

}  // namespace velmora::shell
