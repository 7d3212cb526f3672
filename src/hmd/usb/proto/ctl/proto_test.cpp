/*
 * Checks the packet decoders and encoders against bytes assembled by hand, so a mistake common to
 * the codec's reader and writer would still show. Builder functions produce well-formed packets,
 * which the tests then lengthen, shorten or alter to provoke errors. Error cases are mostly held
 * in tables, and each row gets its own log capture, because whether a failure logs is part of what
 * is expected. Sizes tend to sit on a limit or one byte to either side of it.
 */
#include "hmd/usb/proto/ctl/proto.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logg/log.h"
#include "logg/log_capture.h"
#include "utils/hex_dump.h"

namespace hmd::usb::proto::ctl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using logg::testing::LogCapture;

// Expected when a decoder rejects a type byte or a count that does not fit; those failures also
// log a message.
const std::error_code kInternal(1, logg::internalErrorCategory());
// Expected for input refused by a plain size or range check, which logs nothing except in
// decodeBulkPacketType.
const std::error_code kInvalid = std::make_error_code(std::errc::invalid_argument);
// Expected from the writer, both when the output is too small and when a counted length exceeds
// its array.
const std::error_code kTooShort = std::make_error_code(std::errc::not_enough_memory);

// Little-endian bytes written by hand, independently of the codec's own writer.
void put(Bytes& b, std::uint64_t value, int width) {
    // The lowest byte goes first: put(b, 0x0908, 2) appends 08, then 09. A width above 8 would
    // shift by 64 bits or more, which is undefined.
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// The float's bit pattern is sent, not its numeric value: 0.5f is 0x3f000000 and goes out as 00 00
// 00 3f.
void putF(Bytes& b, float f) { put(b, std::bit_cast<std::uint32_t>(f), 4); }

// One wand description, 71 bytes, with a value at every offset that tells the
// fields apart.
Bytes wandDescriptionBytes(std::uint8_t handle, std::uint16_t imuChip, const std::string& serial) {
    Bytes b;
    // Every byte of this value differs, so a wrong byte order or a field read from a shifted
    // offset changes the result.
    put(b, 0x04030201, 4);   // sessionId
    b.push_back(handle);     // 4
    b.push_back(6);          // 5 major
    b.push_back(7);          // 6 minor
    put(b, 0x0908, 2);       // 7 patch
    put(b, 0x0d0c0b0a, 4);   // 9 statusFlags
    put(b, 0x11100f0e, 4);   // 13 pcbRevision
    // Taken as a raw number rather than an ImuChip, so a test can send a value that names no chip.
    put(b, imuChip, 2);      // 17
    for (int i = 0; i < 20; ++i) b.push_back(static_cast<std::uint8_t>(0xa0 + i));  // 19 hash
    // Always 32 bytes: a shorter serial is zero-filled and a longer one is cut. That brings the
    // total to 39 + 32 = 71.
    for (std::size_t i = 0; i < 32; ++i) b.push_back(i < serial.size() ? static_cast<std::uint8_t>(serial[i]) : 0);
    return b;
}

// The count is independent of the list, so a reply can declare a number of descriptions that its
// bytes do not hold.
Bytes descriptionsReply(std::uint8_t count, const std::vector<Bytes>& descriptions) {
    Bytes b{count};
    for (const auto& d : descriptions) b.insert(b.end(), d.begin(), d.end());
    return b;
}

TEST(GetWandDescriptions0, DecodesEveryFieldInWireOrder) {
    const std::string fullSerial = "0123456789ABCDEF0123456789ABCDEF";  // 32 characters, no terminator
    // The chips 2, 3 and 1 cover both known values and one unknown. The serials cover a short, a
    // full and an empty field.
    const Bytes reply = descriptionsReply(
        3, {wandDescriptionBytes(5, 2, "WAND-1"), wandDescriptionBytes(6, 3, fullSerial), wandDescriptionBytes(7, 1, "")});
    GetWandDescriptions0Packet packet;
    packet.descriptions.emplace_back();  // a stale entry is cleared first
    ASSERT_TRUE(decodeGetWandDescriptions0(reply.data(), reply.size(), packet));
    ASSERT_EQ(packet.descriptions.size(), 3u);

    const auto& d = packet.descriptions[0];
    EXPECT_EQ(d.sessionId, 0x04030201u);
    EXPECT_EQ(d.handle, 5);
    EXPECT_EQ(d.major, 6);
    EXPECT_EQ(d.minor, 7);
    EXPECT_EQ(d.patch, 0x0908);
    EXPECT_EQ(d.statusFlags, 0x0d0c0b0au);
    EXPECT_EQ(d.pcbRevision, 0x11100f0eu);
    EXPECT_EQ(d.hash[0], 0xa0);
    // The last of the 20 hash bytes, 0xa0 + 19 = 0xb3, shows that the array was read to its end.
    EXPECT_EQ(d.hash[19], 0xb3);
    EXPECT_EQ(d.serialText(), "WAND-1");

    // The IMU chip is kept only when it names one.
    EXPECT_EQ(packet.descriptions[0].imuChip, 2);
    // The wire carried 3, which names no chip, so the decoder stored 0.
    EXPECT_EQ(packet.descriptions[1].imuChip, 0);
    EXPECT_EQ(packet.descriptions[2].imuChip, 1);
    // A full serial is read to the field's end and no further.
    EXPECT_EQ(packet.descriptions[1].serialText(), fullSerial);
    // Correct only if the first description consumed exactly 71 bytes; otherwise the second would
    // start at the wrong offset.
    EXPECT_EQ(packet.descriptions[1].handle, 6);
    EXPECT_EQ(packet.descriptions[2].serialText(), "");

    // A lone zero count is a valid reply, since 1 + 71 * 0 = 1. Reusing the packet also shows that
    // the three earlier entries are dropped.
    const Bytes empty{0};
    ASSERT_TRUE(decodeGetWandDescriptions0(empty.data(), empty.size(), packet));
    EXPECT_TRUE(packet.descriptions.empty());
}

Bytes wandReportBytes() {
    // Type byte 3 for a wand report, followed by the wand handle.
    Bytes b{3, 0x2a};
    put(b, 0x1122334455667788ull, 8);  // 2 reportValue
    b.insert(b.end(), {0x81, 255, 128, 7});  // 10 buttons, stick, trigger
    // Each sample takes 8 + 6 + 6 = 20 bytes, so four of them after the 14-byte head end at 94.
    for (int k = 0; k < 4; ++k) {
        put(b, 1000u * (k + 1), 8);  // 14 + 20k time stamp
        // Negative values exercise the sign: for k = 1 and i = 2, -12 is sent as 0xfff4 and must
        // come back as -12, not 65524.
        for (int i = 0; i < 3; ++i) put(b, static_cast<std::uint16_t>(-(10 * k + i)), 2);   // gyro
        for (int i = 0; i < 3; ++i) put(b, static_cast<std::uint16_t>(100 * k + i), 2);     // accel
    }
    return b;
}

TEST(WandReport0, Decodes) {
    const Bytes bytes = wandReportBytes();
    ASSERT_EQ(bytes.size(), 94u);
    Bytes longer = bytes;
    // Six filler bytes follow the report; the same values must be decoded with or without them.
    longer.resize(100, 0xee);

    for (const Bytes& packetBytes : {bytes, longer}) {
        WandReport0Packet p;
        ASSERT_TRUE(decodeWandReport0(packetBytes.data(), packetBytes.size(), p));
        EXPECT_EQ(p.wandHandle, 0x2a);
        EXPECT_EQ(p.reportValue, 0x1122334455667788ull);
        EXPECT_EQ(p.buttons, 0x81);
        EXPECT_EQ(p.stickX, 255);
        EXPECT_EQ(p.stickY, 128);
        EXPECT_EQ(p.trigger, 7);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(p.sampleTimeNs[k], 1000u * (k + 1));
            for (int i = 0; i < 3; ++i) {
                // Values differ by sample and axis, so a swap shows up: sample 2, axis 1 has gyro
                // -21 and accel 201.
                EXPECT_EQ(p.gyro[k][i], -(10 * k + i));
                EXPECT_EQ(p.accel[k][i], 100 * k + i);
            }
        }
    }
}


// Declared count and centroids present are separate, so a header can promise more than the packet
// contains. Without centroids the result is 39 bytes.
Bytes blobsBytes(std::uint16_t count, std::size_t centroidsPresent) {
    Bytes b{4};
    put(b, 123456789, 8);
    for (float f : {0.5f, 0.1f, 0.2f, 0.3f}) putF(b, f);  // w, x, y, z
    for (float f : {1.0f, -2.0f, 3.5f}) putF(b, f);
    put(b, count, 2);
    for (std::size_t j = 0; j < centroidsPresent; ++j) {
        // Centroid j is (0.25 * j, -0.125 * j), so from the second one on, both a swap of the
        // coordinates and a wrong index are visible.
        putF(b, 0.25f * static_cast<float>(j));
        putF(b, -0.125f * static_cast<float>(j));
    }
    return b;
}

TEST(WandBlobs0, DecodesHeaderAndCentroids) {
    // Two centroids make 39 + 16 = 55 bytes. The second variant adds five filler bytes, which the
    // decoder must accept and ignore.
    for (const Bytes& bytes : {blobsBytes(2, 2), [] {
             auto b = blobsBytes(2, 2);
             b.resize(60, 0x55);
             return b;
         }()}) {
        WandBlobs0Packet p;
        p.count = 7;  // reset before the centroids are appended
        ASSERT_TRUE(decodeWandBlobs0(bytes.data(), bytes.size(), p));
        EXPECT_EQ(p.frameTimeNs, 123456789);
        // w, x, y, z on the wire; x, y, z, w in the record.
        EXPECT_EQ(p.orientation, (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.5f}));
        EXPECT_EQ(p.position, (std::array<float, 3>{1.0f, -2.0f, 3.5f}));
        ASSERT_EQ(p.count, 2u);
        // Negative zero compares equal to zero, so the sign of the first centroid's second
        // coordinate is not tested here.
        EXPECT_EQ(p.centroids[0], (BlobCentroid{0.0f, -0.0f}));
        EXPECT_EQ(p.centroids[1], (BlobCentroid{0.25f, -0.125f}));
    }

    WandBlobs0Packet none;
    // A header with count 0 and nothing after it is a complete packet.
    const Bytes empty = blobsBytes(0, 0);
    ASSERT_TRUE(decodeWandBlobs0(empty.data(), empty.size(), none));
    EXPECT_EQ(none.count, 0u);
}

// This wrapper and the three after it share one signature, so the table below can hold any of them
// as a function pointer. The decoded record is discarded, as only the error matters.
core::Result<> descriptions(const Bytes& b) {
    GetWandDescriptions0Packet p;
    return decodeGetWandDescriptions0(b.data(), b.size(), p);
}
core::Result<> report(const Bytes& b) {
    WandReport0Packet p;
    return decodeWandReport0(b.data(), b.size(), p);
}
core::Result<> blobs(const Bytes& b) {
    WandBlobs0Packet p;
    return decodeWandBlobs0(b.data(), b.size(), p);
}
core::Result<> deviceTime(const Bytes& b) {
    std::uint64_t t = 0;
    return decodeGetDeviceTime0(b.data(), b.size(), t);
}

TEST(Decoders, SizeTypeAndCountErrors) {
    const auto one = wandDescriptionBytes(1, 1, "A");
    Bytes report93 = wandReportBytes();
    // One byte short of the 94 a report needs.
    report93.pop_back();
    Bytes reportType4 = wandReportBytes();
    reportType4[0] = 4;
    Bytes blobsType3 = blobsBytes(0, 0);
    blobsType3[0] = 3;
    Bytes blobs54 = blobsBytes(2, 2);
    // One byte short of the 55 that two centroids need, so the header decodes and the declared
    // count then fails.
    blobs54.pop_back();
    // Rows are built so that one check is responsible. The 38 blob bytes all hold 4, so the type
    // is right and only the size is wrong. The 257 blobs are all present, so only the capacity
    // refuses them. A list with count 9 fails alike with one byte or at full length, because the
    // count is checked before the size.
    const struct {
        const char* name;
        core::Result<> (*decode)(const Bytes&);
        Bytes bytes;
        std::error_code error;
        const char* message;  // null: nothing is logged
    } cases[] = {
        {"empty wand list", descriptions, {}, kInvalid, nullptr},
        {"72-byte wand list, count 0", descriptions, Bytes(72, 0), kInternal,
         "GetWandDescriptions0 packet size is incorrect  (got 72, expected 1 for 0 descriptions)"},
        {"wand list count 1, 71 bytes", descriptions, descriptionsReply(1, {Bytes(one.begin(), one.end() - 1)}),
         kInternal, "GetWandDescriptions0 packet size is incorrect  (got 71, expected 72 for 1 descriptions)"},
        {"wand list count 9", descriptions, {9}, kInternal,
         "GetWandDescriptions0 packet description count exceeds maximum allowed (9 > 8)"},
        {"wand list count 9, full length", descriptions, descriptionsReply(9, std::vector<Bytes>(9, one)), kInternal,
         "GetWandDescriptions0 packet description count exceeds maximum allowed (9 > 8)"},
        {"93-byte report", report, report93, kInvalid, nullptr},
        {"empty report", report, {}, kInvalid, nullptr},
        {"report of type 4", report, reportType4, kInternal, "packet type mismatch for WandReport: 4"},
        {"38-byte blobs", blobs, Bytes(38, 4), kInvalid, nullptr},
        {"blobs of type 3", blobs, blobsType3, kInternal, "packet type mismatch for WandBlobs0: 3"},
        {"blobs count 2, 54 bytes", blobs, blobs54, kInternal,
         "Declared blob count exceeds packet size(54 < 55 for 2 blobs)"},
        {"blobs count 257", blobs, blobsBytes(257, 257), kInternal,
         "Declared blob count exceeds vector capacity (257 > 256)"},
        {"blobs count 300", blobs, blobsBytes(300, 0), kInternal,
         "Declared blob count exceeds vector capacity (300 > 256)"},
        {"7-byte device time", deviceTime, Bytes(7, 1), kInvalid, nullptr},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps one case's log lines out of the next.
        LogCapture logs;
        EXPECT_EQ(c.decode(c.bytes).error(), c.error) << c.name;
        if (c.message) {
            const auto lines = logs.lines();
            // Asserted rather than expected, because the next check indexes the first line.
            ASSERT_EQ(lines.size(), 1u) << c.name;
            // A substring search, so the captured line may hold more than the message itself.
            EXPECT_NE(lines[0].text.find(c.message), std::string::npos) << c.name << ": " << lines[0].text;
        } else {
            EXPECT_TRUE(logs.empty()) << c.name;
        }
    }
}

TEST(GetDeviceTime0, ReadsTheFirstEightBytes) {
    Bytes reply;
    put(reply, 0x0102030405060708ull, 8);
    Bytes longer = reply;
    // If the extra byte were read in place of one of the eight, the 0xff would change the time.
    longer.push_back(0xff);
    for (const Bytes& b : {reply, longer}) {
        std::uint64_t t = 0;
        ASSERT_TRUE(decodeGetDeviceTime0(b.data(), b.size(), t));
        EXPECT_EQ(t, 0x0102030405060708ull);
    }
}

TEST(BulkPacketType, KnownTypesAndTheUndecodableDump) {
    for (std::uint8_t t = 1; t <= 4; ++t) {
        // Only the first byte decides the type; the trailing bytes must not matter.
        const Bytes b{t, 9, 9};
        const auto r = decodeBulkPacketType(b.data(), b.size());
        ASSERT_TRUE(r);
        EXPECT_EQ(static_cast<std::uint8_t>(*r), t);
    }
    Bytes twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) twenty[i] = static_cast<std::uint8_t>(0x40 + i);
    // Zero lies just below the first known type. The remaining bytes are 0x41 to 0x53, all
    // different, so the dump reveals which ones were taken.
    twenty[0] = 0;
    // The second member is the number of bytes expected in the dump, the smaller of the packet's
    // size and 16. First bytes 0 and 5 lie on either side of the valid range, and the last row has
    // no byte at all.
    const struct {
        Bytes bytes;
        std::size_t dumped;
    } cases[] = {{{0}, 1}, {{5, 0x41}, 2}, {twenty, 16}, {{}, 0}};
    for (const auto& c : cases) {
        LogCapture logs;
        EXPECT_EQ(decodeBulkPacketType(c.bytes.data(), c.bytes.size()).error(), kInvalid);
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, static_cast<std::uint32_t>(logg::LogLevel::Error));
        // The expected text uses the same hex formatter, so this tests the prefix, the format
        // specifier and the number of bytes, not the formatter itself.
        EXPECT_EQ(lines[0].text, "BULK DECODE FAILED : " + fmt::format("{: #x}", utils::HexDump(c.bytes.data(), c.dumped)));
    }
}

TEST(SetPairingMode0, EncodesModeKeyAndZeroFill) {
    SetPairingMode0Payload p;
    p.mode = static_cast<std::uint8_t>(PairingMode::User);
    p.keySize = 6;
    p.key.fill('#');  // bytes beyond the key are not sent
    std::memcpy(p.key.data(), "k3y!23", 6);
    // The filler lets the last check see a write past the payload, and the comparison before it
    // see padding that was left unwritten.
    Bytes out(80, 0xcc);
    const auto r = encodeSetPairingMode0(out.data(), out.size(), p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 68u);
    Bytes expected{2, 6, 'k', '3', 'y', '!', '2', '3'};
    // Two header bytes and six key bytes are followed by 60 zeros, not by the '#' left in the key
    // array.
    expected.resize(68, 0);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 68), expected);
    EXPECT_EQ(out[68], 0xcc);
}

TEST(SetPairingMode0, AcceptsTheFourModesOnly) {
    // An excessive mode or key size is refused before the writer runs and is not logged.
    // Capacities 67 and 0 pass those checks and fail in the writer, which is logged. The key sizes
    // 32 and 33 sit on either side of the limit.
    const struct {
        std::uint8_t mode;
        std::uint8_t keySize;
        std::size_t capacity;
        std::error_code error;
        bool logged;
    } cases[] = {
        {0, 0, 68, {}, false}, {1, 0, 68, {}, false},      {2, 6, 68, {}, false},     {3, 32, 68, {}, false},
        {4, 0, 68, kInvalid, false}, {5, 0, 68, kInvalid, false}, {1, 33, 68, kInvalid, false},
        {1, 0, 67, kTooShort, true}, {1, 0, 0, kTooShort, true},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        SetPairingMode0Payload p;
        p.mode = c.mode;
        p.keySize = c.keySize;
        Bytes out(c.capacity);
        const auto r = encodeSetPairingMode0(out.data(), out.size(), p);
        // A default error_code converts to false, so the rows with {} are the ones expected to
        // succeed.
        if (!c.error) {
            ASSERT_TRUE(r) << int(c.mode);
            EXPECT_EQ(*r, 68u);
        } else {
            EXPECT_EQ(r.error(), c.error) << int(c.mode);
        }
        EXPECT_EQ(logs.contains("error encoding SetPairingMode0 payload"), c.logged) << int(c.mode);
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
        }
    }
}

TEST(FirmwareUpdateChunk0, EncodesHeaderAndData) {
    FirmwareUpdateChunk0Payload p;
    p.wandHandle = 9;
    p.flags = kFirstChunk | kLastChunk;
    // The largest chunk: 9 header bytes plus 2039 fill the 2048-byte buffer exactly. As 0x07f7,
    // the length appears below as f7 07 00 00.
    p.length = 2039;
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so data copied from a
    // nearby offset would not match.
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<std::uint8_t>(i * 7);
    Bytes out(2048);
    const auto r = encodeFirmwareUpdateChunk0(out.data(), out.size(), p);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2048u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 9), (Bytes{9, 3, 0, 0, 0, 0xf7, 0x07, 0, 0}));
    EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), out.begin() + 9));

    // The data array is still full, but a zero length sends the nine header bytes alone.
    p.length = 0;
    const auto empty = encodeFirmwareUpdateChunk0(out.data(), out.size(), p);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 9u);
}

TEST(FirmwareUpdateChunk0, LengthBeyondTheChunkFailsWhateverTheCapacity) {
    for (const std::size_t capacity : {std::size_t{2048}, std::size_t{4096}, std::size_t{8}}) {
        LogCapture logs;
        FirmwareUpdateChunk0Payload p;
        // A length of 2040 is one beyond the data array. At capacity 4096 the 2049 bytes would
        // fit, so the length itself must cause the failure. Capacity 8 tests the other cause: an
        // empty chunk whose 9-byte header does not fit.
        p.length = capacity == 8 ? 0 : 2040;
        Bytes out(capacity);
        EXPECT_EQ(encodeFirmwareUpdateChunk0(out.data(), out.size(), p).error(), kTooShort) << capacity;
        EXPECT_TRUE(logs.contains("error encoding FirmwareUpdateChunk0 payload")) << capacity;
    }
}

TEST(SetWandSecret0, Encodes) {
    // The first two rows fit exactly, as 2 + 0 and 2 + 32. Length 33 is refused despite ample
    // room, without logging. Length 4 needs 6 bytes but gets 5, so the writer fails and the error
    // is logged.
    const struct {
        std::uint8_t length;
        std::size_t capacity;
        std::error_code error;
        bool logged;
    } cases[] = {
        {0, 2, {}, false}, {32, 34, {}, false}, {33, 64, kInvalid, false}, {4, 5, kTooShort, true},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        SetWandSecret0Payload p;
        p.wandHandle = 3;
        p.length = c.length;
        for (std::size_t i = 0; i < p.secret.size(); ++i) p.secret[i] = static_cast<std::uint8_t>(0x80 + i);
        Bytes out(c.capacity);
        const auto r = encodeSetWandSecret0(out.data(), out.size(), p);
        if (!c.error) {
            ASSERT_TRUE(r);
            // Asserted first, since the comparisons below read that many bytes of the output.
            ASSERT_EQ(*r, 2u + c.length);
            EXPECT_EQ(out[0], 3);
            EXPECT_EQ(out[1], c.length);
            EXPECT_TRUE(std::equal(p.secret.begin(), p.secret.begin() + c.length, out.begin() + 2));
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
        EXPECT_EQ(logs.contains("error encoding SetWandSecret0Payload payload"), c.logged);
        if (!c.logged) {
            EXPECT_TRUE(logs.empty());
        }
    }
}

TEST(SetWandLedsMode0, Encodes) {
    Bytes out(2);
    // A mode of 43 goes through unchanged: the encoder checks the capacity but not the mode's
    // range.
    const auto r = encodeSetWandLedsMode0(out.data(), out.size(), {4, 43});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 2u);
    EXPECT_EQ(out, (Bytes{4, 43}));

    LogCapture logs;
    // The buffer really has two bytes, but only one is declared. The encoder refuses before
    // creating a writer, so nothing may be logged.
    EXPECT_EQ(encodeSetWandLedsMode0(out.data(), 1, {4, 31}).error(), kInvalid);
    EXPECT_TRUE(logs.empty());
}

}  // namespace
}  // namespace hmd::usb::proto::ctl
