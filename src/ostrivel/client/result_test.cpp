/*
 * Checks how outcomes of a service request become the client's ShimResult values, and which of
 * them leave a log line. The ClientResults tests hand codes and error values straight to the
 * mapping functions. The ClientReplies tests build raw messages in memory with message() and
 * code(), then run them through the parsers, so no pipe or running service is involved. LogCapture
 * stands beside the result checks because logging, or staying silent, is part of the expected
 * behaviour.
 */
#include "ostrivel/client/result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "logg/log_capture.h"
#include "ostrivel/client/reply.h"
#include "utils/pipe/error.h"

namespace ostrivel::client {
namespace {

using host::proto::Error;
using host::proto::SettingType;

TEST(ClientResults, ServiceCodesMapToHostResults) {
    // Several codes share one result, and 0 and 13 both count as Ok. 0xFFFF, the largest 16-bit
    // code, pins InvalidArgument at the far end of the range.
    const std::vector<std::pair<std::uint16_t, ShimResult>> cases{
        {0, ShimResult::Ok},           {13, ShimResult::Ok},           {1, ShimResult::NotLocked},
        {2, ShimResult::InvalidState}, {3, ShimResult::InvalidState},  {6, ShimResult::InvalidState},
        {11, ShimResult::InvalidState}, {14, ShimResult::InvalidState}, {15, ShimResult::InvalidState},
        {4, ShimResult::Error},        {5, ShimResult::Failed},        {9, ShimResult::Overflow},
        {12, ShimResult::TargetNotFound}, {7, ShimResult::InvalidArgument}, {8, ShimResult::InvalidArgument},
        {10, ShimResult::InvalidArgument}, {16, ShimResult::InvalidArgument}, {17, ShimResult::InvalidArgument},
        {0xFFFF, ShimResult::InvalidArgument},
    };
    // The streamed code names the failing row, since every row fails at the same source line.
    for (const auto& [code, expected] : cases) EXPECT_EQ(mapServiceError(code), expected) << code;
}

// The service writes its GetSettingResult into the type byte of a failed get.
TEST(ClientResults, SettingTypeByteFollowsTheServicesNumbering) {
    struct Case {
        std::uint8_t typeByte;
        SettingType requested;
        ShimResult expected;
    };
    // On success the byte repeats the requested type, so 0x30 is Ok for Integer but Failed for
    // String. The small values 1 to 5 are reasons for failure. Zero is Failed here, although
    // mapServiceError treats 0 as Ok.
    const std::vector<Case> cases{
        {0x30, SettingType::Integer, ShimResult::Ok},
        {0x20, SettingType::String, ShimResult::Ok},
        {1, SettingType::Integer, ShimResult::NotFound},  // missing key
        {2, SettingType::String, ShimResult::InvalidArgument},  // type mismatch
        {3, SettingType::Floating, ShimResult::InvalidArgument},  // empty key
        {4, SettingType::Integer, ShimResult::Failed},
        {5, SettingType::Integer, ShimResult::Failed},
        {0x30, SettingType::String, ShimResult::Failed},
        {0, SettingType::String, ShimResult::Failed},
    };
    for (const auto& c : cases) {
        // The cast makes the stream print a number; a uint8_t would come out as a character.
        EXPECT_EQ(settingReplyResult(c.typeByte, c.requested), c.expected) << int(c.typeByte);
    }
    EXPECT_EQ(settingReplyError(1, SettingType::Integer), SettingError::SettingNotFound);
    EXPECT_EQ(std::error_code(SettingError::SettingNotFound).message(), "setting not found");
    EXPECT_STREQ(std::error_code(SettingError::WrongSettingType).category().name(), "service setting error");
    EXPECT_EQ(std::error_code(ClientError::UnknownServiceError).message(), "Unknown service error");
}

TEST(ClientResults, RuleSetsLogWhatBecomesError) {
    logg::testing::LogCapture log;
    // One error goes through two rule sets: deviceResult keeps it as DeviceNotFound and stays
    // silent, while plainResult flattens it to Error and logs the given text followed by the
    // error's message.
    const std::error_code missing = Error::DeviceNotFound;
    EXPECT_EQ(deviceResult(missing, "Failed to transact getWands"), ShimResult::DeviceNotFound);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(plainResult(missing, "Failed to recv getBootloaderStatus"), ShimResult::Error);
    EXPECT_TRUE(log.contains("Failed to recv getBootloaderStatus: Device not found"));

    // Without this the line logged by plainResult would still be held, and the emptiness check
    // below would fail.
    log.clear();
    EXPECT_EQ(replyCodeResult(host::proto::serviceError(1), "Failed to send kBootFirmware"), ShimResult::NotLocked);
    EXPECT_EQ(uploadResult(host::proto::serviceError(9)), ShimResult::Overflow);
    EXPECT_EQ(uploadResult(ClientError::Unavailable), ShimResult::NoRoom) << "no room for the upload";
    EXPECT_EQ(uploadResult(std::make_error_code(std::errc::no_such_file_or_directory)), ShimResult::Error);
    EXPECT_TRUE(log.empty());
    // A pipe failure carries no service code to translate, so it becomes Error and is logged,
    // unlike serviceError(1) above.
    EXPECT_EQ(replyCodeResult(utils::pipe::Error::Timeout, "Failed to send kBootFirmware"), ShimResult::Error);
    EXPECT_TRUE(log.contains("Failed to send kBootFirmware"));
    EXPECT_EQ(replyCodeResult({}, "unused"), ShimResult::Ok);
}

// Builds a complete message: a header with version major.1.0, then the tail as its payload. The
// vector is sized for both parts before encodeHeader writes through the raw pointer. With the
// 16-byte header, a tail of {0, 0} gives 18 bytes.
std::vector<std::uint8_t> message(std::uint32_t major, std::uint8_t flags, std::uint16_t id,
                                  std::vector<std::uint8_t> tail = {}) {
    std::vector<std::uint8_t> bytes(host::proto::PacketHeader::kSize + tail.size());
    host::proto::encodeHeader({{major, 1, 0}, flags, 0, id}, bytes.data());
    std::copy(tail.begin(), tail.end(), bytes.begin() + host::proto::PacketHeader::kSize);
    return bytes;
}

// Encodes the 64-bit code of an error reply with the highest byte first: code(3) is seven zero
// bytes followed by 3. Record fields in these tests run the other way, low byte first.
std::vector<std::uint8_t> code(std::uint64_t value) {
    std::vector<std::uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

TEST(ClientReplies, HeadersAndErrorRepliesBecomeErrors) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> reply;
        std::error_code expected;
        const char* logged;  // nullptr: nothing
    };
    // Flag 1 marks an error reply, whose payload must hold the full eight-byte code; two bytes are
    // too few. The "major 1" row carries a two-byte record, long enough to decode, so that the
    // version alone causes its failure.
    const std::vector<Case> cases{
        {"eight bytes", std::vector<std::uint8_t>(8), Error::InvalidPacketHeader, "Header too small (0x8 < 0x10)"},
        {"major 1", message(1, 0, 0x1301, std::vector<std::uint8_t>(2)), Error::ServerProtocolIncompatible, nullptr},
        {"error reply 1", message(0, 1, 0x1301, code(1)), Error::ClientProtocolIncompatible, nullptr},
        {"error reply 3", message(0, 1, 0x1301, code(3)), Error::RequestIdUnknown, nullptr},
        {"error reply 4", message(0, 1, 0x1301, code(4)), Error::DeviceNotFound, nullptr},
        {"error reply 2", message(0, 1, 0x1301, code(2)), ClientError::UnknownServiceError,
         "Service error 0x2 is unknown [RequestID:0x1301] [ProtoVer:0.1.0]"},
        {"error reply without its code", message(0, 1, 0x1301, {0, 0}),
         std::make_error_code(std::errc::not_enough_memory), "error reading unicast payload"},
        {"record too short", message(0, 0, 0x1301, {1}), std::make_error_code(std::errc::invalid_argument),
         "Failed to decode packet [Request ID: 0x1301]"},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row keeps one row's log lines from satisfying or spoiling the
        // checks of the next.
        logg::testing::LogCapture log;
        host::proto::SimpleData0Packet reply{};
        auto parsed = parseReply(c.reply.data(), c.reply.size(), reply);
        EXPECT_EQ(parsed.error(), c.expected) << c.what;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.what;
        } else {
            EXPECT_TRUE(log.empty()) << c.what;
        }
    }

    // Bytes after the record are ignored; a header-only reply is the empty record.
    host::proto::SimpleData0Packet simple{};
    // The two-byte code is read low byte first, so {9, 0} is 9, and 0xEE is the surplus byte.
    const auto three = message(0, 0, 0x1230, {9, 0, 0xEE});
    ASSERT_TRUE(parseReply(three.data(), three.size(), simple));
    EXPECT_EQ(simple.code, 9u);
    host::proto::Void0Packet none;
    const auto bare = message(0, 0, 0x1300);
    EXPECT_TRUE(parseReply(bare.data(), bare.size(), none));
}

// The service answers a stored set with the bare header and one it did not
// store with the reason: Ok only for the first.
TEST(ClientReplies, ASetThatStoredNothingIsNeverOk) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> reply;
        ShimResult expected;
        const char* logged;  // nullptr: nothing
    };
    // These refusals arrive with flag 0, so the header alone does not reveal them; the reason is
    // in the payload. Code 9 means NoRoom here, whereas mapServiceError turns 9 into Overflow. A
    // single byte cannot hold the two-byte status and must end as Error, not Ok.
    const std::vector<Case> cases{
        {"the bare header", message(0, 0, 0x1300), ShimResult::Ok, nullptr},
        {"no room", message(0, 0, 0x1300, {9, 0}), ShimResult::NoRoom, nullptr},
        {"an invalid type", message(0, 0, 0x1300, {16, 0}), ShimResult::InvalidArgument, nullptr},
        {"the store failed", message(0, 0, 0x1300, {4, 0}), ShimResult::Error, "Failed to send settingSet: file i/o error"},
        {"a status cut short", message(0, 0, 0x1300, {9}), ShimResult::Error, "Failed to send settingSet"},
        {"an error reply", message(0, 1, 0x1300, code(3)), ShimResult::Error, "Failed to send settingSet"},
    };
    for (const auto& c : cases) {
        logg::testing::LogCapture log;
        SetVerdict verdict;
        const auto parsed = parseReply(c.reply.data(), c.reply.size(), verdict);
        // setResult needs both the parse outcome and the code: a reply that parses well may still
        // carry a refusal.
        EXPECT_EQ(setResult(parsed, verdict.code, "Failed to send settingSet"), c.expected) << c.what;
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged)) << c.what;
        } else {
            EXPECT_TRUE(log.empty()) << c.what;
        }
    }
}

TEST(ClientReplies, BroadcastHeaders) {
    logg::testing::LogCapture log;
    const auto good = message(0, 0, 0x1412);
    EXPECT_EQ(*checkBroadcastHeader(good.data(), good.size()), 0x1412);
    // The same flag that marks an error reply makes a broadcast invalid.
    const auto flagged = message(0, 1, 0x1412);
    EXPECT_FALSE(checkBroadcastHeader(flagged.data(), flagged.size()));
    EXPECT_TRUE(log.contains("Invalid broadcast status : 0x1"));
    // A major version above the client's 0 is logged for a broadcast, while parseReply reports the
    // same error silently.
    const auto future = message(2, 0, 0x1412);
    EXPECT_EQ(checkBroadcastHeader(future.data(), future.size()).error(), Error::ServerProtocolIncompatible);
    EXPECT_TRUE(log.contains("Broadcast unreceivable - service major protocol is too high (0x2 > 0x0)"));
}

}  // namespace
}  // namespace ostrivel::client
