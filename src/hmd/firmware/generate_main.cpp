// Writes the stand-in firmware images: the sizes of the product's images,
// filled from a fixed pseudo-random sequence so every build embeds the same
// bytes. The wand image ends in its version trailer (1.0.0).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hmd/firmware/images.h"

namespace {

std::vector<std::uint8_t> standIn(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return bytes;
}

bool write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    using namespace hmd::firmware;
    const std::string dir = argv[1];
    auto wand = standIn(kWandImageSize, 0x57414E44);
    std::uint8_t* trailer = wand.data() + wand.size() - kWandTrailerSize;
    for (std::size_t i = 0; i < kWandTrailerSize; ++i) trailer[i] = 0;
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<std::uint8_t>(kWandTrailerMagic >> (8 * i));
    trailer[4] = 1;  // major; minor and patch stay 0
    const bool ok = write(dir + "/glasses.bin", standIn(kGlassesImageSize, 0x474C4153)) &&
                    write(dir + "/wand.bin", wand) &&
                    write(dir + "/movidius.bin", standIn(kMovidiusImageSize, 0x4D4F5644));
    if (!ok) std::fprintf(stderr, "cannot write the firmware images to %s\n", dir.c_str());
    return ok ? 0 : 1;
}
