/*
 * Checks how protocol records turn into bytes and back, including which input is refused and what
 * gets logged then. Fixed-size records are gathered in one table of type-erased operations, which
 * two tests walk to try the exact size and one byte less. The layout test has its own table that
 * pins single fields to literal bytes, because a round trip alone would still pass if encoder and
 * decoder shared the same wrong offset. Further tests cover floats, text widths, list counts, and
 * the chunk and reply-code functions, whose length handling differs from that of the fixed-size
 * records.
 */
#include "host/proto/proto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logg/log_capture.h"

namespace host::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using logg::testing::LogCapture;

// Plain function pointers, so a record's own function and an instantiation of the generic
// template, such as decodeRecord<R>, both fit without a wrapper.
template <typename R>
using DecodeFn = core::Result<> (*)(Payload, R&);
template <typename R>
using EncodeFn = core::Result<std::uint64_t> (*)(Area, const R&);

// One record of the protocol seen through its operations; records that a side
// only sends or only receives use the generic codec for the other direction.
struct RecordCase {
    std::string_view name;
    // Wire size in bytes, given by hand in the table and not taken from kWireSize.
    std::size_t size;
    // Byte of a list count that arbitrary bytes must keep within its limit.
    std::size_t countOffset;
    // Decodes into a temporary record that is dropped, so the caller sees only success or the
    // error.
    std::function<core::Result<>(Payload)> decode;
    std::function<core::Result<std::uint64_t>(Area)> encodeDefault;
    // Decodes the payload and encodes the record again into the area.
    std::function<core::Result<std::uint64_t>(Payload, Area)> reencode;
};

// Means that no byte needs adjusting. Zero could not serve as the marker, since it is a valid
// offset.
constexpr std::size_t kNoCount = std::numeric_limits<std::size_t>::max();

// Erases the record type R, so that records of different types can share one vector. The lambdas
// capture the function pointers by value and build a fresh record on each call, so no state passes
// from one use of a case to the next.
template <typename R>
RecordCase recordCase(std::size_t size, DecodeFn<R> decode, EncodeFn<R> encode, std::size_t countOffset = kNoCount) {
    return RecordCase{
        R::kName,
        size,
        countOffset,
        [decode](Payload p) {
            R r{};
            return decode(p, r);
        },
        [encode](Area a) { return encode(a, R{}); },
        [decode, encode](Payload p, Area a) -> core::Result<std::uint64_t> {
            R r{};
            // A refused decode hands its own error on and encode is not called, so the area stays
            // untouched.
            if (auto d = decode(p, r); !d) return d.error();
            return encode(a, r);
        },
    };
}

// The sizes and count offsets are literals, so a change to a record's layout fails here instead of
// moving the expectation along with it. In both wand lists the count is at 56, after 24 bytes of
// version and 32 of serial: 57 + 8 * 61 = 545 for format 0 and 57 + 8 * 105 = 897 for format 1.
// Records of size 0 must stay out, because a test computes size - 1. BinaryData0Packet has no
// fixed size and is tested separately.
std::vector<RecordCase> allRecords() {
    return {
        recordCase<SimpleData0Packet>(2, decodeSimpleData0Packet, encodeRecord<SimpleData0Packet>),
        recordCase<GenericSerial0Packet>(32, decodeGenericSerial0Packet, encodeGenericSerial0Packet),
        recordCase<GenericSubscribe0Packet>(40, decodeGenericSubscribe0Packet, encodeRecord<GenericSubscribe0Packet>),
        recordCase<GenericSubscribeReply0Packet>(10, decodeRecord<GenericSubscribeReply0Packet>,
                                                 encodeGenericSubscribeReply0Packet),
        recordCase<BinaryDataHeader0Packet>(12, decodeBinaryDataHeader0Packet, encodeBinaryDataHeader0Packet),
        recordCase<BootConfig0Packet>(37, decodeBootConfig0Packet, encodeBootConfig0Packet),
        recordCase<Setting0Packet>(539, decodeSetting0Packet, encodeSetting0Packet),
        recordCase<GetConnectedDevices0Packet>(1177, decodeGetConnectedDevices0Packet,
                                               encodeGetConnectedDevices0Packet),
        recordCase<GetBootloaderStatus0Packet>(193, decodeGetBootloaderStatus0Packet,
                                               encodeGetBootloaderStatus0Packet),
        recordCase<WandPairingReply0Packet>(8, decodeWandPairingReply0Packet, encodeWandPairingReply0Packet),
        recordCase<WandDescriptions0Packet>(545, decodeRecord<WandDescriptions0Packet>, encodeWandDescriptions0Packet,
                                            56),
        recordCase<WandDescriptions1Packet>(897, decodeWandDescriptions1Packet, encodeWandDescriptions1Packet, 56),
        recordCase<WandFlash0Packet>(34, decodeWandFlash0Packet, encodeWandFlash0Packet),
        recordCase<HmdLockRequest0Packet>(1093, decodeHmdLockRequest0Packet, encodeHmdLockRequest0Packet),
        recordCase<HmdLockResult0Packet>(42, decodeRecord<HmdLockResult0Packet>, encodeHmdLockResult0Packet),
        recordCase<WandStateStream0Packet>(83, decodeRecord<WandStateStream0Packet>, encodeWandStateStream0Packet),
    };
}

// Bytes that differ from one offset to the next, so a field read from or
// written to the wrong place shows.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    // Values run from 1 to 251, starting 12, 49, 86, and repeat after 251 bytes. Zero never
    // occurs, so a byte that was skipped and left zero stands out as well.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 37 + 11) % 251 + 1);
    return bytes;
}

TEST(RecordCodecTest, EveryRecordRoundTripsAtItsWireSize) {
    LogCapture log;
    for (const auto& c : allRecords()) {
        SCOPED_TRACE(c.name);
        Bytes wire = pattern(c.size + 3);  // the extra bytes after the record are ignored
        // The pattern puts 76 at offset 56, which the wand list functions would refuse as a count;
        // 8 is the highest they accept.
        if (c.countOffset != kNoCount) wire[c.countOffset] = 8;
        // The area is larger than the record, so the returned length must come from the record and
        // not from the area. The 0xEE filling makes a write behind the record visible.
        Bytes out(c.size + 8, 0xEE);

        auto written = c.reencode(wire, out);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(*written, c.size);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.size), Bytes(wire.begin(), wire.begin() + c.size));
        EXPECT_EQ(out[c.size], 0xEE) << "wrote past the record";

        // The area still holds the nonzero pattern from the step before. Getting only zeros back
        // therefore proves that the encoder writes each byte of the record, padding included, and
        // does not count on a cleared area. It also shows that an area of exactly the record's
        // size is enough.
        auto exact = c.encodeDefault(Area(out.data(), c.size));
        ASSERT_TRUE(exact);
        EXPECT_EQ(*exact, c.size);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.size), Bytes(c.size, 0)) << "a zeroed record is zero bytes";
    }
    // Successful calls log nothing, which is checked once for the whole loop.
    EXPECT_TRUE(log.empty());
    // The empty record is checked by its size alone.
    EXPECT_EQ(kWireSize<Void0Packet>, 0u);
}

TEST(RecordCodecTest, OneByteShortIsRefusedWithBothSizes) {
    for (const auto& c : allRecords()) {
        SCOPED_TRACE(c.name);
        // Created anew for each record, so that the count of two lines below covers just one
        // decode and one encode.
        LogCapture log;
        // No count byte is patched here: in the wand lists it stays at 76, yet the size error is
        // the one expected, as the length is tested first.
        const Bytes wire = pattern(c.size - 1);
        auto decoded = c.decode(wire);
        EXPECT_EQ(decoded.error(), std::errc::invalid_argument);
        EXPECT_TRUE(log.contains(fmt::format("Buffer too small to decode '{}' packet to ({:#x} < {:#x})", c.name,
                                             c.size - 1, c.size)));

        // The buffer has the full size but the area passed on is one byte shorter, so the
        // comparison below also covers the byte just behind the area.
        Bytes out(c.size, 0xEE);
        auto encoded = c.encodeDefault(Area(out.data(), c.size - 1));
        EXPECT_EQ(encoded.error(), std::errc::invalid_argument);
        EXPECT_TRUE(log.contains(fmt::format("Buffer too small to encode '{}' packet to ({:#x} < {:#x})", c.name,
                                             c.size - 1, c.size)));
        EXPECT_EQ(out, Bytes(c.size, 0xEE)) << "nothing written";
        EXPECT_EQ(log.lines().size(), 2u);
        // The front line is the one from the decode, which ran first.
        EXPECT_EQ(log.lines().front().level, static_cast<std::uint32_t>(logg::LogLevel::Error));
    }
}

TEST(RecordCodecTest, ShortBufferMessagesCarryTheSizesInHex) {
    LogCapture log;
    Setting0Packet setting;
    setting.type = 0x20;
    // 538 is 0x21a, one less than the record's 539 or 0x21b. The parentheses matter: braces would
    // make a list of two bytes.
    const Bytes short538(538, 0x41);
    EXPECT_EQ(decodeSetting0Packet(short538, setting).error(), std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("Buffer too small to decode 'Setting0Packet' packet to (0x21a < 0x21b)"));
    EXPECT_EQ(setting.type, 0x20) << "a refused decode leaves the record alone";

    Bytes area(1176);
    EXPECT_EQ(encodeGetConnectedDevices0Packet(area, GetConnectedDevices0Packet{}).error(),
              std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("Buffer too small to encode 'GetConnectedDevices0Packet' packet to (0x498 < 0x499)"));
}

// One expectation on the layout: the bytes found at an offset of a freshly encoded record. The
// expected bytes may end inside a field or run across several neighbouring ones.
struct LayoutCase {
    std::string_view what;
    std::function<Bytes()> encode;
    std::size_t offset;
    Bytes expected;
};

// Encodes through the generic codec into a buffer of exactly the wire size. EXPECT is used because
// ASSERT returns without a value and so does not compile in a function that returns one; after a
// failure the test goes on with whatever the buffer holds.
template <typename R>
Bytes encoded(const R& record) {
    Bytes out(kWireSize<R>);
    auto n = encodeRecord<R>(out, record);
    EXPECT_TRUE(n);
    return out;
}

Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Each lambda sets a few fields to values whose bytes can be told apart and leaves the rest alone;
// the table then expects zeros in several of the places left unset.
TEST(RecordCodecTest, FieldsSitAtTheirOffsetsLittleEndian) {
    auto setting = [] {
        Setting0Packet s;
        setText(s.key, "a.b");
        s.type = static_cast<std::uint8_t>(SettingType::Floating);
        s.integerValue = 0x0102030405060708;
        // 0.5 is 0x3FE0000000000000 as a double, so only the last two of its eight bytes, 0xE0 and
        // 0x3F, are nonzero.
        s.floatValue = 0.5;
        return encoded(s);
    };
    auto devices = [] {
        GetConnectedDevices0Packet d;
        d.count = 1;
        d.devices[0].type = 3;
        setText(d.devices[0].id, "SER");
        setText(d.devices[0].path, "p");
        return encoded(d);
    };
    auto wands1 = [] {
        WandDescriptions1Packet w;
        w.currentVersion = {1, 2, 3};
        setText(w.serial, "G");
        w.count = 2;
        // Only the second entry is filled, which checks the entry stride too: entry 0 covers 57 to
        // 161 and must stay zero, and entry 1 starts at 57 + 105 = 162.
        w.wands[1].sessionId = 0xAABBCCDD;
        w.wands[1].patchVersion = 0x0102;
        w.wands[1].statusFlags = 0x11223344;
        w.wands[1].entryFlags = 1;
        w.wands[1].hash[0] = 0x99;
        for (std::uint8_t i = 0; i < 16; ++i) w.wands[1].reserved16[i] = i;
        return encoded(w);
    };
    auto wands0 = [] {
        WandDescriptions0Packet w;
        w.count = 1;
        w.wands[0].mappedId = 7;
        w.wands[0].patchVersion = 0x0304;
        w.wands[0].statusFlags = 0x01020304;
        w.wands[0].hash[0] = 0x99;
        setText(w.wands[0].serial, "W");
        return encoded(w);
    };
    auto stream = [] {
        WandStateStream0Packet s;
        s.mappedId = 5;
        s.sequence = 0x11;
        // In memory the order is x, y, z, w, but on the wire w comes first: 1.0f is expected at 31
        // and the three zeros from 35 on.
        s.orientation = {0.0f, 0.0f, 0.0f, 1.0f};
        s.points[0] = 2.0f;
        return encoded(s);
    };
    auto bootConfig = [] {
        BootConfig0Packet b;
        b.flags = BootConfigFlags::BootAnyway;
        b.binarySize = 0x0A0B;
        b.binaryCrc = 0xDEADBEEF;
        b.major = 4;
        b.patch = 6;
        return encoded(b);
    };
    auto lockRequest = [] {
        HmdLockRequest0Packet l;
        l.processId = 0x1234;
        l.sdkType = 9;
        setText(l.appVersion, "v1");
        l.flags = 0x80;
        return encoded(l);
    };
    auto lockResult = [] {
        HmdLockResult0Packet l;
        l.status = static_cast<std::uint16_t>(ServiceErrorCodes::ReserveSuccess);
        l.deviceHandle = 0x55;
        return encoded(l);
    };
    auto pairing = [] {
        WandPairingReply0Packet p;
        p.status = static_cast<std::uint8_t>(WandPairingStatus::Started);
        return encoded(p);
    };
    auto bootStatus = [] {
        GetBootloaderStatus0Packet b;
        b.count = 1;
        // Entry 1 lies beyond the count of 1 and is still expected in the output at 1 + 48, so the
        // array is written in full whatever the count says.
        b.statuses[1].status = 2;
        b.statuses[1].errorCode = 5;
        setText(b.statuses[1].serial, "B");
        return encoded(b);
    };
    auto subscribe = [] {
        GenericSubscribe0Packet g;
        setText(g.serial, "S");
        g.processId = 0x0A0B;
        return encoded(g);
    };
    auto flash = [] { return encoded(WandFlash0Packet{{}, 3, 1}); };
    auto subscribeReply = [] { return encoded(GenericSubscribeReply0Packet{0, 0x0102}); };
    auto header = [] { return encoded(BinaryDataHeader0Packet{0x10, 0xCAFEF00D}); };

    // Offsets in arrays are written as base plus field, so 162 + 7 is the patch version at byte 7
    // of entry 1. Multi-byte numbers appear lowest byte first: 0x0102 becomes 0x02, 0x01.
    const std::vector<LayoutCase> cases = {
        {"setting key", setting, 0, {'a', '.', 'b', 0}},
        {"setting type", setting, 261, {0x40, 0}},
        {"setting integer", setting, 523, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"setting double 0.5", setting, 531, {0, 0, 0, 0, 0, 0, 0xE0, 0x3F}},
        {"device count and kind", devices, 0, {1, 3, 'S', 'E', 'R', 0}},
        {"device path", devices, 34, {'p', 0}},
        {"device slots after the count", devices, 295, zeros(3 * 294)},
        {"wand list versions", wands1, 0, {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"wand list serial and count", wands1, 24, {'G', 0}},
        {"wand list count", wands1, 56, {2}},
        {"wand list entry 0 is empty", wands1, 57, zeros(105)},
        {"format-1 session id", wands1, 162, {0xDD, 0xCC, 0xBB, 0xAA}},
        {"format-1 patch and status", wands1, 162 + 7, {0x02, 0x01, 0x44, 0x33, 0x22, 0x11}},
        {"format-1 entry flags", wands1, 162 + 21, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"format-1 hash", wands1, 162 + 37, {0x99}},
        {"format-1 reserved bytes", wands1, 162 + 89, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"format-0 entry", wands0, 57, {7, 0, 0, 0x04, 0x03, 0x04, 0x03, 0x02, 0x01, 0x99}},
        {"format-0 wand serial", wands0, 57 + 29, {'W', 0}},
        {"format-0 entries after the count", wands0, 57 + 61, zeros(7 * 61)},
        {"stream id and sequence", stream, 0, {5, 0x11, 0, 0, 0, 0, 0, 0, 0}},
        {"stream quaternion w first", stream, 31, {0, 0, 0x80, 0x3F}},
        {"stream quaternion x y z", stream, 35, zeros(12)},
        {"stream first point", stream, 47, {0, 0, 0, 0x40}},
        {"boot config", bootConfig, 0, {8, 0x0B, 0x0A, 0, 0, 0, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE, 4}},
        {"boot config patch", bootConfig, 29, {6, 0}},
        {"lock request ids", lockRequest, 32, {0x34, 0x12, 0, 0, 0, 0, 0, 0, 9}},
        {"lock request app version", lockRequest, 824, {'v', '1', 0}},
        {"lock request flags", lockRequest, 1085, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {"lock result", lockResult, 0, {13, 0}},
        {"lock result handle", lockResult, 34, {0x55, 0, 0, 0, 0, 0, 0, 0}},
        {"pairing reply without a code", pairing, 0, {2, 0, 0, 0, 0, 0, 0, 0}},
        {"bootloader status entry 1", bootStatus, 1 + 48, {2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 'B', 0}},
        {"subscribe process id", subscribe, 32, {0x0B, 0x0A, 0, 0, 0, 0, 0, 0}},
        {"flash ids", flash, 32, {3, 1}},
        {"subscribe reply", subscribeReply, 0, {0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}},
        {"upload header", header, 0, {0x10, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0xF0, 0xFE, 0xCA}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes wire = c.encode();
        // Stops the test before the iterators below could run past the end of the buffer.
        ASSERT_LE(c.offset + c.expected.size(), wire.size());
        EXPECT_EQ(Bytes(wire.begin() + c.offset, wire.begin() + c.offset + c.expected.size()), c.expected);
    }
}

TEST(RecordCodecTest, FloatsReadBackFromTheirBitPatterns) {
    WandStateStream0Packet s;
    // Four different values, so a mix-up of components shows. They are exact in binary, which is
    // why plain equality works here.
    s.orientation = {0.25f, -0.5f, 0.75f, 1.0f};
    s.stickX = -1.0f;
    // The last of the nine points, at bytes 79 to 82, where the record ends.
    s.points[8] = 3.5f;
    const Bytes wire = encoded(s);
    WandStateStream0Packet back;
    ASSERT_TRUE(decodeRecord<WandStateStream0Packet>(wire, back));
    EXPECT_EQ(back.orientation.x, 0.25f);
    EXPECT_EQ(back.orientation.y, -0.5f);
    EXPECT_EQ(back.orientation.z, 0.75f);
    EXPECT_EQ(back.orientation.w, 1.0f);
    EXPECT_EQ(back.stickX, -1.0f);
    EXPECT_EQ(back.points[8], 3.5f);

    Setting0Packet setting;
    Bytes settingWire(kWireSize<Setting0Packet>);
    // Sets just the top two bytes of the double at 531, which is the bit pattern of 0.5. This
    // tests the decoder against fixed bytes, independent of the encoder.
    settingWire[531 + 6] = 0xE0;
    settingWire[531 + 7] = 0x3F;
    ASSERT_TRUE(decodeSetting0Packet(settingWire, setting));
    EXPECT_EQ(setting.floatValue, 0.5);
}

// A text that fills its field has no NUL on the wire, so a reader has to stop at the field's
// width. Longer text is cut to that width by setText, and shorter text is padded with zeros.
TEST(RecordCodecTest, TextFieldsTravelAtFullWidthWithoutTerminator) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::string s32(32, 'S');
    const std::string t261(261, 'n');
    const std::vector<Case> serials = {{s32, s32}, {s32 + "EXTRA", s32}, {"ABC", "ABC"}, {"", ""}};
    for (const auto& c : serials) {
        SCOPED_TRACE(c.text.size());
        GenericSerial0Packet record;
        setText(record.serial, c.text);
        Bytes wire(32);
        ASSERT_TRUE(encodeGenericSerial0Packet(wire, record));
        Bytes expectedWire(c.expected.begin(), c.expected.end());
        expectedWire.resize(32, 0);
        EXPECT_EQ(wire, expectedWire);
        GenericSerial0Packet back;
        ASSERT_TRUE(decodeGenericSerial0Packet(wire, back));
        EXPECT_EQ(getText(back.serial).str(), c.expected);
    }
    const std::vector<Case> names = {{t261, t261}, {t261 + "cut", t261}};
    for (const auto& c : names) {
        SCOPED_TRACE(c.text.size());
        HmdLockRequest0Packet record;
        setText(record.name, c.text);
        // Filled so that there is something right behind the full name field, which covers 302 to
        // 562. Reading the name too far would pick up "id".
        setText(record.appId, "id");
        Bytes wire(kWireSize<HmdLockRequest0Packet>);
        ASSERT_TRUE(encodeHmdLockRequest0Packet(wire, record));
        EXPECT_EQ(wire[302 + 260], 'n');
        EXPECT_EQ(wire[563], 'i') << "the next field follows with no NUL between";
        HmdLockRequest0Packet back;
        ASSERT_TRUE(decodeHmdLockRequest0Packet(wire, back));
        EXPECT_EQ(getText(back.name).str(), c.expected);
        EXPECT_EQ(getText(back.appId).str(), "id");
    }
}

TEST(RecordCodecTest, WandListCountAboveEightIsMalformed) {
    LogCapture log;
    WandDescriptions1Packet list1;
    list1.count = 9;
    // Big enough for either list format, as format 0 needs just 545 bytes, so the size test passes
    // and the count is what gets refused.
    Bytes area(kWireSize<WandDescriptions1Packet>, 0xEE);
    EXPECT_EQ(encodeWandDescriptions1Packet(area, list1).error(), std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("Cannot encode malformed WandDescriptions1Packet with 9 wands, max is 8"));
    EXPECT_EQ(area, Bytes(area.size(), 0xEE)) << "nothing written";

    WandDescriptions0Packet list0;
    list0.count = 200;
    EXPECT_EQ(encodeWandDescriptions0Packet(area, list0).error(), std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("Cannot encode malformed WandDescriptions0Packet with 200 wands, max is 8"));

    // The size is tested before the count.
    log.clear();
    // One byte short and with a count of 9, so both tests would fail. The log was cleared first
    // because the earlier messages contain "malformed" and would break the negative check.
    EXPECT_EQ(encodeWandDescriptions1Packet(Area(area.data(), 896), list1).error(), std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("Buffer too small to encode"));
    EXPECT_FALSE(log.contains("malformed"));

    Bytes wire(kWireSize<WandDescriptions1Packet>);
    wire[56] = 9;
    WandDescriptions1Packet decoded;
    // Shows that the count is tested before the record is changed: the text must survive the
    // refused decode.
    setText(decoded.serial, "kept");
    auto result = decodeWandDescriptions1Packet(wire, decoded);
    // Decoding reports a bad count with a different error than encoding does: code 1 of the
    // internal category instead of invalid_argument.
    EXPECT_EQ(result.error(), std::error_code(1, logg::internalErrorCategory()));
    EXPECT_TRUE(log.contains("Cannot decode malformed WandDescriptions1Packet with 9 wands, max is 8"));
    EXPECT_EQ(getText(decoded.serial).str(), "kept");

    // The limit itself is accepted.
    wire[56] = 8;
    ASSERT_TRUE(decodeWandDescriptions1Packet(wire, decoded));
    EXPECT_EQ(decoded.count, 8);
}

// The first step needs the 5 fixed bytes, one of flags and four of length; the second needs 5 plus
// the declared length. The message names the size of the step that failed, so 4 bytes give 0x4 <
// 0x5, while a declared 10 with no data gives 0x5 < 0xf. At the highest length the sum is
// 0x100000004; in 32 bits it would wrap to 4 and let the 6 bytes through.
TEST(RecordCodecTest, BinaryChunkDecodesInTwoSteps) {
    struct Case {
        std::string_view what;
        Bytes payload;
        bool ok;
        Bytes data;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty chunk", {3, 0, 0, 0, 0}, true, {}, ""},
        {"three bytes and a trailer", {1, 3, 0, 0, 0, 'a', 'b', 'c', 'x'}, true, {'a', 'b', 'c'}, ""},
        {"fixed part short", {1, 0, 0, 0}, false, {}, "'BinaryData0Packet' packet to (0x4 < 0x5)"},
        {"declared ten, none there", {1, 10, 0, 0, 0}, false, {}, "'BinaryData0Packet' packet to (0x5 < 0xf)"},
        {"length at the u32 limit", {1, 0xFF, 0xFF, 0xFF, 0xFF, 1}, false, {},
         "'BinaryData0Packet' packet to (0x6 < 0x100000004)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        BinaryData0Packet chunk;
        chunk.flags = 0x80;
        // Old content that a successful decode must replace, even with an empty chunk, and a
        // refused one must keep.
        chunk.data = {9, 9};
        auto result = decodeBinaryData0Packet(c.payload, chunk);
        EXPECT_EQ(result.hasValue(), c.ok);
        if (c.ok) {
            EXPECT_EQ(chunk.flags, c.payload[0]);
            EXPECT_EQ(chunk.data, c.data);
        } else {
            EXPECT_EQ(result.error(), std::errc::invalid_argument);
            EXPECT_TRUE(log.contains("Buffer too small to decode " + c.message));
            EXPECT_EQ(chunk.data, (Bytes{9, 9}));
        }
    }
}

// The caller sets no length: it is taken from the data, here 3, and written as four bytes after
// the flags. The total is 5 + 3 = 8, so an area of 7 is refused.
TEST(RecordCodecTest, BinaryChunkEncodesItsLengthFromItsData) {
    LogCapture log;
    BinaryData0Packet chunk;
    chunk.flags = BinaryData0Packet::FlagFirstPacket | BinaryData0Packet::FlagLastPacket;
    chunk.data = {0xA0, 0xA1, 0xA2};
    Bytes area(8);
    auto n = encodeBinaryData0Packet(area, chunk);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 8u);
    EXPECT_EQ(area, (Bytes{3, 3, 0, 0, 0, 0xA0, 0xA1, 0xA2}));

    BinaryData0Packet back;
    ASSERT_TRUE(decodeBinaryData0Packet(area, back));
    EXPECT_EQ(back.flags, chunk.flags);
    EXPECT_EQ(back.data, chunk.data);

    EXPECT_EQ(encodeBinaryData0Packet(Area(area.data(), 7), chunk).error(), std::errc::invalid_argument);
    EXPECT_TRUE(log.contains("Buffer too small to encode 'BinaryData0Packet' packet to (0x7 < 0x8)"));
}

TEST(RecordCodecTest, SimpleDataSetsTheLengthAndFailsQuietlyWhenShort) {
    LogCapture log;
    Bytes area(4, 0xEE);
    // The length goes both ways: on entry it is the room in the buffer, and after success the
    // number of bytes written. A failure leaves it at 1 and, unlike the other encoders, logs
    // nothing.
    std::uint32_t length = 1;
    EXPECT_EQ(encodeSimpleData0Packet(ServiceErrorCodes::Overflow, area.data(), length).error(),
              std::errc::invalid_argument);
    EXPECT_EQ(length, 1u);
    EXPECT_TRUE(log.empty());

    // It has to be set again before each call, since it still holds the value from the last one.
    length = 4;
    ASSERT_TRUE(encodeSimpleData0Packet(0x0110, area.data(), length));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(area, (Bytes{0x10, 0x01, 0xEE, 0xEE}));

    SimpleData0Packet reply;
    ASSERT_TRUE(decodeSimpleData0Packet(area, reply));
    EXPECT_EQ(reply.code, 0x0110);
}

}  // namespace
}  // namespace host::proto
