/*
 * Runs the bootloader codec over hand-written byte arrays, so a change in field order, width or
 * byte order shows up as a failed comparison. Further tests cover the length checks and an encode
 * and decode round trip.
 */
#include "hmd/usb/proto/bootloader/proto.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace hmd::usb::proto::bootloader {
namespace {

TEST(BootloaderProto, DecodesReplies) {
    // Both fields are little-endian 64-bit: 0x10 at offset 1 gives state 0x1000, while 0x04 at
    // offset 8 and 0x10 at offset 13 give status 0x0000100000000004.
    const std::vector<std::uint8_t> status{0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0x00, 0x10, 0, 0};
    auto decoded = decodeGetStatus0(status.data(), status.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->state, 0x1000u);
    EXPECT_EQ(decoded->status, kStatusUnsupportedUsbSpeed);

    // The ninth byte, 0xEE, lies past the 8-byte record and must not make decoding fail.
    const std::vector<std::uint8_t> version{6, 0, 2, 0, 1, 0, 9, 0, 0xEE};
    auto v = decodeGetBootloaderVersion0(version.data(), version.size());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (GetBootloaderVersion0Packet{6, 2, 1, 9}));
}

TEST(BootloaderProto, ShortInputFailsAsInvalid) {
    const std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(decodeGetBootloaderVersion0(bytes.data(), 7).error(), std::errc::invalid_argument);
    EXPECT_EQ(decodeGetStatus0(bytes.data(), 15).error(), std::errc::invalid_argument);
    std::array<std::uint8_t, 8> out{};
    EXPECT_EQ(encodeBeginFirmwareSend0(out.data(), 7, 1).error(), std::errc::invalid_argument);
}

TEST(BootloaderProto, EncodesImageSize) {
    std::array<std::uint8_t, 10> out{};
    auto n = encodeBeginFirmwareSend0(out.data(), out.size(), 1'865'433);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 8u);
    // 1'865'433 is 0x1C76D9, stored low byte first; the last two bytes lie beyond the record and
    // must stay zero.
    EXPECT_EQ(out, (std::array<std::uint8_t, 10>{0xD9, 0x76, 0x1C, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(BootloaderProto, RecordsRoundTrip) {
    std::array<std::uint8_t, 16> buffer{};
    const GetStatus0Packet status{0x3001, 0xDEADBEEF12345678};
    ASSERT_TRUE(encode(status, buffer.data(), buffer.size()));
    EXPECT_EQ(*decodeGetStatus0(buffer.data(), buffer.size()), status);
    static_assert(kWireSize<GetBootloaderVersion0Packet> == 8 && kWireSize<GetStatus0Packet> == 16 &&
                  kWireSize<BeginFirmwareSend0Packet> == 8);
}

}  // namespace
}  // namespace hmd::usb::proto::bootloader
