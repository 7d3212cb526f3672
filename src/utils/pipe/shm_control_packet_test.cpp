/*
 * Pins the wire layout of control packets, the length limits of encode and decode, and the names,
 * values and texts of the pipe errors.
 */
#include "utils/pipe/shm_control_packet.h"

#include <gtest/gtest.h>

#include <array>

#include "utils/pipe/error.h"

namespace utils::pipe {
namespace {

TEST(ShmControlPacket, EncodesFieldsLittleEndianInWireOrder) {
    // The bytes after the type count up from 1 to 16, so a swapped field or byte order shows. The
    // handle's low half, 0x0c0b0a09, goes to c and comes out as 9, 10, 11, 12.
    ShmControlPacket packet{ShmPacketType::Config, 0x04030201, 0x08070605, 0, 0};
    packet.setHandle(0x100f0e0d'0c0b0a09);
    // Larger than a packet, so that the returned length is seen to be the wire size and not the
    // capacity.
    std::array<std::uint8_t, 20> buffer{};
    auto length = ShmControlPacket::encode(packet, buffer.data(), buffer.size());
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, 17u);
    const std::array<std::uint8_t, 17> expected{1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));

    auto decoded = ShmControlPacket::decode(buffer.data(), 17);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, packet);
    EXPECT_EQ(decoded->handle(), 0x100f0e0d'0c0b0a09u);
}

TEST(ShmControlPacket, ShortBuffersAreInvalidArgument) {
    std::array<std::uint8_t, 17> buffer{};
    // One byte short of the wire size, the largest length that must be refused.
    EXPECT_EQ(ShmControlPacket::encode({}, buffer.data(), 16).error(), std::errc::invalid_argument);
    EXPECT_EQ(ShmControlPacket::decode(buffer.data(), 16).error(), std::errc::invalid_argument);
}

TEST(ShmControlPacket, DecodeLeavesTheTypeToTheCaller) {
    std::array<std::uint8_t, 17> buffer{};
    // The first value past the last enumerator, DataConsumed = 4.
    buffer[0] = 5;
    auto decoded = ShmControlPacket::decode(buffer.data(), buffer.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(static_cast<int>(decoded->type), 5);
}

TEST(PipeError, CategoryNamesAndTexts) {
    EXPECT_STREQ(errorErrorCategory().name(), "Pipe");
    EXPECT_STREQ(toString(Error::OverflowOnRead), "Overflow on read");
    EXPECT_STREQ(toString(Error::NotOpen), "Not Open");
    EXPECT_EQ(std::error_code(Error::Timeout).value(), 2);
    EXPECT_EQ(std::error_code(Error::Timeout).message(), "Timeout");
    for (const int unknown : {0, 10, -1, 42}) {
        EXPECT_EQ(errorErrorCategory().message(unknown), "Unrecognized pipe error") << unknown;
    }
}

}  // namespace
}  // namespace utils::pipe
