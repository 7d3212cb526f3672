/*
 * Encodes a record on one side of the control protocol, decodes it on the other and compares the
 * two. Values are chosen at the edges: empty and full arrays, extreme integers and buffers with no
 * byte to spare. Most cases pass through encoded(), which trims the buffer to the bytes written,
 * so the decoders see the exact size. Refusals are checked by damaging valid bytes or shrinking
 * the size and comparing the error code.
 */
#include "sim/ctl/glasses_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hmd/sensors/recording/firmware_version.h"
#include "hmd/sensors/recording/sensor_data_processor.h"

// Round trips between the service's codec and the simulated glasses' side.
namespace sim::ctl {
namespace {

using Buffer = std::vector<std::uint8_t>;
// error() is compared with a std::error_code, so the errc value is converted once here, category
// included.
const std::error_code kInvalid = std::make_error_code(std::errc::invalid_argument);

// Returns just the bytes written. ASSERT macros need a void function, so a failed encode is
// recorded with EXPECT and gives an empty buffer. Passing a smaller capacity also proves that the
// record fits a buffer of that size.
template <typename Encode, typename Record>
Buffer encoded(Encode encode, const Record& record, std::size_t capacity = 4096) {
    Buffer out(capacity);
    const auto n = encode(out.data(), out.size(), record);
    EXPECT_TRUE(n);
    out.resize(n ? *n : 0);
    return out;
}

// serialLength is passed separately because a serial of full length has no room for a terminating
// zero; it must not exceed the serial array. Fields such as patch 0x1234 have bytes that differ,
// so swapped bytes would show.
proto::WandDescription description(std::uint8_t handle, const char* serial, std::size_t serialLength) {
    proto::WandDescription d;
    d.sessionId = 0xdead0000u + handle;
    d.handle = handle;
    d.major = 2;
    d.minor = 5;
    d.patch = 0x1234;
    d.statusFlags = 0x80000001u;
    d.pcbRevision = 7;
    // Odd handles get one chip and even ones the other, so a list of two or more descriptions
    // carries both values.
    d.imuChip = static_cast<std::uint16_t>(handle % 2 ? proto::ImuChip::Bmi160 : proto::ImuChip::Bmi270);
    for (std::size_t i = 0; i < d.hash.size(); ++i) d.hash[i] = static_cast<std::uint8_t>(handle * 31 + i);
    std::memcpy(d.serial.data(), serial, serialLength);
    return d;
}

TEST(GlassesCodecRoundTrip, ControlRequests) {
    for (std::uint8_t mode = 0; mode <= 3; ++mode) {
        proto::SetPairingMode0Payload p;
        p.mode = mode;
        // The User mode gets a 6-character key here; the other modes go out with the payload's
        // default key.
        if (mode == static_cast<std::uint8_t>(proto::PairingMode::User)) {
            p.keySize = 6;
            std::memcpy(p.key.data(), "Q7X2LM", 6);
        }
        const auto bytes = encoded(proto::encodeSetPairingMode0, p);
        proto::SetPairingMode0Payload decoded;
        ASSERT_TRUE(decodeSetPairingMode0(bytes.data(), bytes.size(), decoded));
        EXPECT_EQ(decoded, p);
    }
    // Covers an empty chunk, a single byte and the largest chunk, whose 2039 data bytes and 9
    // header bytes fill the 2048-byte capacity exactly.
    for (const std::uint32_t length : {0u, 1u, 2039u}) {
        proto::FirmwareUpdateChunk0Payload p;
        p.wandHandle = 4;
        p.flags = length == 2039 ? proto::kFirstChunk : proto::kLastChunk;
        p.length = length;
        // The pattern depends on the index, so data shifted by a byte would not compare equal.
        for (std::uint32_t i = 0; i < length; ++i) p.data[i] = static_cast<std::uint8_t>(i ^ 0x5a);
        const auto bytes = encoded(proto::encodeFirmwareUpdateChunk0, p, 2048);
        proto::FirmwareUpdateChunk0Payload decoded;
        ASSERT_TRUE(decodeFirmwareUpdateChunk0(bytes.data(), bytes.size(), decoded));
        EXPECT_EQ(decoded, p);
    }
    // The capacity of 34 leaves room for two bytes before the longest secret of 32.
    for (const std::uint8_t length : {0, 16, 32}) {
        proto::SetWandSecret0Payload p;
        p.wandHandle = 2;
        p.length = length;
        for (std::uint8_t i = 0; i < length; ++i) p.secret[i] = static_cast<std::uint8_t>(0xf0 - i);
        const auto bytes = encoded(proto::encodeSetWandSecret0, p, 34);
        proto::SetWandSecret0Payload decoded;
        ASSERT_TRUE(decodeSetWandSecret0(bytes.data(), bytes.size(), decoded));
        EXPECT_EQ(decoded, p);
    }
    {
        const proto::SetWandLedsMode0Packet p{6, 31};
        const auto bytes = encoded(proto::encodeSetWandLedsMode0, p, 2);
        proto::SetWandLedsMode0Packet decoded;
        ASSERT_TRUE(decodeSetWandLedsMode0(bytes.data(), bytes.size(), decoded));
        EXPECT_EQ(decoded, p);
    }
    {
        // All eight bytes of the time differ, so a wrong byte order could not pass unnoticed.
        const recording::StreamConfig config{0x0102030405060708ull, {1, 0, 1, 3, 0, 9, 0, 0, 1, 0, 1}};
        const auto bytes = recording::buildSensorDataControl0(config);
        const auto decoded = decodeSensorDataControl0(bytes.data(), bytes.size());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, config);
    }
}

// Each case breaks one rule in data that is otherwise well formed where possible, so that the
// refusal can be put down to that rule.
TEST(GlassesCodecRoundTrip, MalformedRequestsAreRefused) {
    proto::SetPairingMode0Payload pairing;
    pairing.mode = 1;
    auto pairingBytes = encoded(proto::encodeSetPairingMode0, pairing);
    proto::FirmwareUpdateChunk0Payload chunk;
    chunk.length = 4;
    const auto chunkBytes = encoded(proto::encodeFirmwareUpdateChunk0, chunk);

    proto::SetPairingMode0Payload p;
    // Just the size is wrong here; the bytes still hold mode 1.
    EXPECT_EQ(decodeSetPairingMode0(pairingBytes.data(), 67, p).error(), kInvalid);
    pairingBytes[0] = 4;  // no such mode
    EXPECT_EQ(decodeSetPairingMode0(pairingBytes.data(), pairingBytes.size(), p).error(), kInvalid);
    // Puts the valid mode back, leaving the key size of 33 as the sole reason for refusal; the key
    // field has 32 bytes.
    pairingBytes[0] = 1;
    pairingBytes[1] = 33;  // key longer than its field
    EXPECT_EQ(decodeSetPairingMode0(pairingBytes.data(), pairingBytes.size(), p).error(), kInvalid);

    proto::FirmwareUpdateChunk0Payload c;
    // The header still declares 4 data bytes, but the last of them is cut off.
    EXPECT_EQ(decodeFirmwareUpdateChunk0(chunkBytes.data(), chunkBytes.size() - 1, c).error(), kInvalid);
    // Bytes 5 to 8 hold the length, low byte first: 0x07f8 is 2040, one more than the largest
    // chunk, and no data follows.
    const Buffer tooLong{1, 0, 0, 0, 0, 0xf8, 0x07, 0, 0};  // 2040 data bytes declared
    EXPECT_EQ(decodeFirmwareUpdateChunk0(tooLong.data(), tooLong.size(), c).error(), kInvalid);

    proto::SetWandLedsMode0Packet l;
    const Buffer three{1, 2, 3};
    EXPECT_EQ(decodeSetWandLedsMode0(three.data(), three.size(), l).error(), kInvalid);
    // A FlatBuffer starts with a 4-byte root offset, so three bytes cannot pass verification.
    EXPECT_EQ(decodeSensorDataControl0(three.data(), three.size()).error(), kInvalid);
}

TEST(GlassesCodecRoundTrip, Replies) {
    {
        const auto bytes = encoded(encodeGetDeviceTime0Reply, std::uint64_t{987654321012345ull}, 8);
        std::uint64_t t = 0;
        ASSERT_TRUE(proto::decodeGetDeviceTime0(bytes.data(), bytes.size(), t));
        EXPECT_EQ(t, 987654321012345ull);
    }
    // An empty list, a single entry and the longest list. The first serial fills all 32 bytes
    // without a terminator, the others are one character long.
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, proto::kMaxWandDescriptions}) {
        proto::GetWandDescriptions0Packet packet;
        for (std::size_t i = 0; i < count; ++i) {
            packet.descriptions.push_back(i == 0 ? description(1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32)
                                                 : description(static_cast<std::uint8_t>(i + 1), "W", 1));
        }
        const auto bytes = encoded(encodeGetWandDescriptions0Reply, packet);
        // One count byte plus the entries, so an empty list still takes one byte.
        EXPECT_EQ(bytes.size(), 1 + proto::kWandDescriptionSize * count);
        proto::GetWandDescriptions0Packet decoded;
        ASSERT_TRUE(proto::decodeGetWandDescriptions0(bytes.data(), bytes.size(), decoded));
        ASSERT_EQ(decoded.descriptions.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(decoded.descriptions[i], packet.descriptions[i]);
    }
    // 3 lies outside the schema's statuses; the record must still verify and give the number back.
    for (const std::uint8_t status : {0, 1, 2, 3}) {
        const auto record = buildStatusReply(status);
        const auto* table = recording::verifiedRoot<schema::StatusRecord>(record.data(), record.size());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(static_cast<std::uint8_t>(table->status()), status);
    }
    {
        // Pre-release parts are joined by a dot after a hyphen and the build part follows a plus
        // sign, which gives the string expected below.
        const FirmwareVersionStrings version{1, 0, 0, {"rc", "1"}, {"b7"}};
        const auto record = buildFirmwareVersionReply(0, &version);
        const auto* table = recording::verifiedRoot<schema::FirmwareVersionRecord>(record.data(), record.size());
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(recording::toVersion(table->version()).toString(), "1.0.0-rc.1+b7");
    }
}

TEST(GlassesCodecRoundTrip, WandPackets) {
    proto::WandReport0Packet report;
    report.wandHandle = 3;
    report.reportValue = 0xfedcba9876543210ull;
    report.buttons = 0x81;
    report.stickX = 255;
    report.stickY = 0;
    report.trigger = 128;
    for (std::size_t k = 0; k < proto::kWandReportSamples; ++k) {
        // Times fall from 5000 in steps of 1000, and index 3 gets 0: 5000, 4000, 3000, 0.
        report.sampleTimeNs[k] = k == 3 ? 0 : 5000 - 1000 * k;
        // Starts at the smallest 16-bit value and includes the largest, so lost signs or narrowed
        // fields would show.
        report.gyro[k] = {static_cast<std::int16_t>(-32768 + k), 0, 32767};
        report.accel[k] = {1, static_cast<std::int16_t>(-1 - k), 2};
    }
    const auto reportBytes = encoded(encodeWandReport0, report);
    ASSERT_EQ(reportBytes.size(), proto::kWandReport0Size);
    // encodeWandReport0 has written the type byte itself, so its output can be read as a bulk
    // packet as it is.
    const auto type = proto::decodeBulkPacketType(reportBytes.data(), reportBytes.size());
    ASSERT_TRUE(type);
    EXPECT_EQ(*type, proto::BulkPacketType::WandReport0);
    proto::WandReport0Packet decodedReport;
    ASSERT_TRUE(proto::decodeWandReport0(reportBytes.data(), reportBytes.size(), decodedReport));
    EXPECT_EQ(decodedReport, report);

    for (const std::size_t count : {std::size_t{0}, std::size_t{2}, proto::kMaxBlobs}) {
        proto::WandBlobs0Packet blobs;
        // A negative time checks that the field keeps its sign on the wire.
        blobs.frameTimeNs = -5;
        blobs.orientation = {0.1f, -0.2f, 0.3f, 0.9f};
        blobs.position = {1.5f, 2.5f, -3.5f};
        blobs.count = count;
        for (std::size_t j = 0; j < count; ++j) blobs.centroids[j] = {0.001f * j, -0.002f * j};
        const auto bytes = encoded(encodeWandBlobs0, blobs);
        ASSERT_EQ(bytes.size(), proto::kWandBlobs0HeaderSize + proto::kBlobCentroidSize * count);
        proto::WandBlobs0Packet decoded;
        ASSERT_TRUE(proto::decodeWandBlobs0(bytes.data(), bytes.size(), decoded));
        // Exact comparison of floats works here because the codec copies them and does no
        // arithmetic on them.
        EXPECT_EQ(decoded, blobs);
    }
    // Calls the encoder directly, because encoded() would report the expected refusal as a test
    // failure.
    proto::WandBlobs0Packet tooMany;
    tooMany.count = proto::kMaxBlobs + 1;
    Buffer out(4096);
    EXPECT_EQ(encodeWandBlobs0(out.data(), out.size(), tooMany).error(), kInvalid);
}

// Keeps the text of each log record that dispatch delivers. A record without text adds an empty
// string, so the number of entries still equals the number of calls.
class TextCollector : public recording::SensorDataProcessor {
public:
    std::vector<std::string> texts;
    core::Result<> onTextLogRecord(const schema::TextLogRecord* record) override {
        texts.push_back(record && record->text() ? record->text()->str() : "");
        return {};
    }
};

TEST(GlassesCodecRoundTrip, SensorDataAndLogPackets) {
    const auto record = buildTextLogRecord("boot complete", 3);
    const std::span<const std::uint8_t> bytes(record.data(), record.size());
    // Both encoders have the same signature, so one loop can check each against the type it must
    // write.
    const struct {
        decltype(&encodeSensorData0) encode;
        proto::BulkPacketType type;
    } kinds[] = {{encodeSensorData0, proto::BulkPacketType::SensorData0}, {encodeLogData0, proto::BulkPacketType::LogData0}};
    for (const auto& k : kinds) {
        // An aligned receive buffer, as the bulk loop has; the record starts one byte in.
        std::vector<std::uint64_t> storage(record.size() / 8 + 1);
        // The rounded-up word count leaves room for the type byte: a record of 47 bytes gets 6
        // words, 48 bytes, which is exactly enough.
        auto* packet = reinterpret_cast<std::uint8_t*>(storage.data());
        const auto n = k.encode(packet, storage.size() * 8, bytes);
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, 1 + record.size());
        const auto type = proto::decodeBulkPacketType(packet, *n);
        ASSERT_TRUE(type);
        EXPECT_EQ(*type, k.type);
        TextCollector processor;
        ASSERT_TRUE(recording::SensorDataProcessor::dispatch(packet + 1, *n - 1, processor));
        // Comparing the whole list also shows that the handler ran once and not more.
        EXPECT_EQ(processor.texts, std::vector<std::string>{"boot complete"});
        // One byte too few for type and record together. The storage is larger, so it is the
        // stated capacity that the encoder must respect.
        EXPECT_EQ(k.encode(packet, record.size(), bytes).error(), std::make_error_code(std::errc::not_enough_memory));
    }
}

}  // namespace
}  // namespace sim::ctl
