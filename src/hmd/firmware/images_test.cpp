/*
 * Checks that the linked images have the sizes and the wand trailer that images.h declares.
 */
#include "hmd/firmware/images.h"

#include <gtest/gtest.h>

#include "utils/byte_cursor.h"

namespace hmd::firmware {
namespace {

TEST(FirmwareImages, EmbeddedWithTheirSizes) {
    EXPECT_EQ(glassesImage().size(), kGlassesImageSize);
    EXPECT_EQ(wandImage().size(), kWandImageSize);
    EXPECT_EQ(movidiusImage().size(), kMovidiusImageSize);
    // Distinct contents: each symbol points at its own image.
    EXPECT_NE(glassesImage()[0] ^ glassesImage()[1], movidiusImage()[0] ^ movidiusImage()[1]);
}

TEST(FirmwareImages, WandTrailerCarriesItsVersion) {
    const auto wand = wandImage();
    // The trailer starts at byte 33828 - 64 = 33764.
    ByteReader trailer(wand.subspan(wand.size() - kWandTrailerSize));
    std::uint32_t magic = 0;
    std::uint8_t major = 0, minor = 0;
    std::uint16_t patch = 0;
    // Reads follow the trailer's field order, since each moves the cursor on; a reader returns
    // true on failure, and the chain stops at the first one.
    ASSERT_FALSE(trailer.readU32(magic) || trailer.readU8(major) || trailer.readU8(minor) || trailer.readU16(patch));
    EXPECT_EQ(magic, kWandTrailerMagic);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 0);
    EXPECT_EQ(patch, 0);
}

}  // namespace
}  // namespace hmd::firmware
