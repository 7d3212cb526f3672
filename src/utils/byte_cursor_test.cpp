/*
 * Checks the cursors from both sides: fixed byte patterns pin the layout, values written must read
 * back unchanged, and calls that do not fit must leave cursor and buffer as they were. All three
 * tests use the little-endian aliases.
 */
#include <array>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "utils/byte_cursor.h"

namespace {

const std::error_code kShort = std::make_error_code(std::errc::not_enough_memory);

TEST(ByteCursor, IntegersAreLittleEndian) {
    const std::array<std::uint8_t, 4> bytes{1, 2, 0, 0};
    ByteReader reader(bytes);
    std::uint32_t value = 0;
    EXPECT_EQ(reader.readU32(value), core::successCode());
    // 1 + 2 * 256 = 513; read big-endian, the same bytes would give 0x01020000.
    EXPECT_EQ(value, 513u);
    EXPECT_EQ(reader.remaining(), 0u);

    // 2 + 1 + 4 + 8 bytes, so the four writes fill it exactly.
    std::array<std::uint8_t, 15> out{};
    ByteWriter writer(out);
    // An error_code converts to true when its value is non-zero, so ASSERT_FALSE demands a zero
    // code.
    ASSERT_FALSE(writer.writeU16(258));
    ASSERT_FALSE(writer.writeU8(0xAB));
    ASSERT_FALSE(writer.writeU32(0x01020304));
    ASSERT_FALSE(writer.writeU64(0x1122334455667788));
    EXPECT_EQ(writer.remaining(), 0u);
    EXPECT_EQ(out, (std::array<std::uint8_t, 15>{2, 1, 0xAB, 4, 3, 2, 1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22,
                                                 0x11}));

    ByteReader back(out);
    std::uint16_t u16 = 0;
    std::uint8_t u8 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    ASSERT_FALSE(back.readU16(u16));
    ASSERT_FALSE(back.readU8(u8));
    ASSERT_FALSE(back.readU32(u32));
    ASSERT_FALSE(back.readU64(u64));
    EXPECT_EQ(u16, 258u);
    EXPECT_EQ(u8, 0xABu);
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_EQ(u64, 0x1122334455667788u);
}

// A read or write that does not fit fails with ENOMEM and changes nothing.
TEST(ByteCursor, TooShortChangesNothing) {
    const std::array<std::uint8_t, 7> seven{1, 2, 3, 4, 5, 6, 7};
    ByteReader reader(seven);
    // Neither zero nor built from the bytes above, so a partial store would show.
    std::uint64_t u64 = 42;
    EXPECT_EQ(reader.readU64(u64), kShort);
    EXPECT_EQ(u64, 42u);
    EXPECT_EQ(reader.remaining(), 7u);
    EXPECT_EQ(reader.data(), seven.data());
    std::array<std::uint8_t, 8> dest{};
    EXPECT_EQ(reader.readBytes(dest.data(), 8), kShort);
    EXPECT_EQ(dest, (std::array<std::uint8_t, 8>{}));
    EXPECT_EQ(reader.skip(8), kShort);
    EXPECT_EQ(reader.remaining(), 7u);

    // One byte short of both four-byte writes below; the nines would reveal a partial one.
    std::array<std::uint8_t, 3> out{9, 9, 9};
    ByteWriter writer(out);
    EXPECT_EQ(writer.writeU32(0), kShort);
    EXPECT_EQ(writer.writeBytes(seven.data(), 4), kShort);
    EXPECT_EQ(out, (std::array<std::uint8_t, 3>{9, 9, 9}));
    EXPECT_EQ(writer.remaining(), 3u);
    EXPECT_EQ(writer.data(), out.data());

    // The cursor still works for what fits.
    std::uint16_t u16 = 0;
    // The failed calls did not move the reader, so this takes the first two bytes, 1 and 2.
    ASSERT_FALSE(reader.readU16(u16));
    EXPECT_EQ(u16, 0x0201u);
    EXPECT_EQ(reader.remaining(), 5u);
}

TEST(ByteCursor, ZeroBytesOnAnEmptySpan) {
    // Null with size 0 is a valid empty cursor: zero-byte copies succeed, and a one-byte access is
    // refused before the pointer is used.
    ByteReader reader(nullptr, 0);
    ByteWriter writer(nullptr, 0);
    EXPECT_EQ(reader.readBytes(nullptr, 0), core::successCode());
    EXPECT_EQ(writer.writeBytes(nullptr, 0), core::successCode());
    std::uint8_t u8 = 5;
    EXPECT_EQ(reader.readU8(u8), kShort);
    EXPECT_EQ(writer.writeU8(1), kShort);
    EXPECT_EQ(u8, 5u);
}

}  // namespace
