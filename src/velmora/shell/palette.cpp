/*
 * Derives a swatch by moving each colour channel towards white or black by its distance from
 * strength 0.5.
 */
#include "velmora/shell/palette.h"

#include <cmath>

namespace velmora::shell {

std::map<int, std::uint32_t> createMaterialColor(std::uint32_t colour) {
    std::map<int, std::uint32_t> swatch;
    const double strengths[] = {0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    for (double s : strengths) {
        double d = 0.5 - s;
        std::uint32_t shade = 0xFF000000;
        for (int shift : {16, 8, 0}) {
            int v = static_cast<int>((colour >> shift) & 0xFF);
            // Red 0xF1 (241) at 0.05: 14 * 0.45 rounds to 6, giving 0xF7; at 0.9: 241 * -0.4
            // rounds to -96, giving 0x91.
            double m = d < 0 ? v : 255 - v;
            // std::round takes halves away from zero.
            int shaded = v + static_cast<int>(std::round(m * d));
            shade |= static_cast<std::uint32_t>(shaded & 0xFF) << shift;
        }
        swatch[static_cast<int>(std::lround(s * 1000))] = shade;
    }
    return swatch;
}

}  // namespace velmora::shell
