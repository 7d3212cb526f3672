/*
 * Defines the payloads that follow the 16-byte header as plain structs and gives each operation on
 * them a name. A sender fills a struct and an encoder writes its fields() one after another into
 * the area; a decoder walks the same list to fill a struct from a payload. Two cases stand apart:
 * the chunk record, whose size varies, has no fields() and its own codec, and the two-byte reply
 * code has its own encoder. A change to a list or a width changes the protocol for both ends.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/result.h"
#include "host/proto/error.h"
#include "host/proto/packet_header.h"
#include "host/proto/wire_record.h"

// The payload records of the host protocol. Each one lists its members in wire
// order in fields(); where that order differs from the order of the members,
// the members follow the in-memory layout both sides were built with.
namespace host::proto {

// These widths are wire sizes: a text or hash takes its full room however short its content is.
// Changing one moves every field behind it and breaks the size checks in proto.cpp.
inline constexpr std::size_t kSerialSize = 32;
inline constexpr std::size_t kTextSize = 261;
inline constexpr std::size_t kPairingCodeSize = 7;
inline constexpr std::size_t kHashSize = 20;

using Serial = Text<kSerialSize>;
using LongText = Text<kTextSize>;

// The bare reply code, with the values of ServiceErrorCodes; the encoder overload below takes that
// enumeration directly.
struct SimpleData0Packet {
    std::uint16_t code = 0;

    static constexpr std::string_view kName = "SimpleData0Packet";
    static constexpr auto fields() { return std::tuple{&SimpleData0Packet::code}; }
};

// For messages without a payload: the empty field list gives a wire size of 0.
struct Void0Packet {
    static constexpr std::string_view kName = "Void0Packet";
    static constexpr auto fields() { return std::tuple{}; }
};

struct GenericSerial0Packet {
    Serial serial{};

    static constexpr std::string_view kName = "GenericSerial0Packet";
    static constexpr auto fields() { return std::tuple{&GenericSerial0Packet::serial}; }
};

struct GenericSubscribe0Packet {
    Serial serial{};
    std::uint64_t processId = 0;

    static constexpr std::string_view kName = "GenericSubscribe0Packet";
    static constexpr auto fields() {
        return std::tuple{&GenericSubscribe0Packet::serial, &GenericSubscribe0Packet::processId};
    }
};

// Takes 2 + 8 = 10 bytes on the wire, while alignment usually pads the struct to 16 in memory. The
// records therefore go through the codec field by field and cannot be copied as raw memory.
struct GenericSubscribeReply0Packet {
    std::uint16_t status = 0;
    std::uint64_t pipeHandle = 0;

    static constexpr std::string_view kName = "GenericSubscribeReply0Packet";
    static constexpr auto fields() {
        return std::tuple{&GenericSubscribeReply0Packet::status, &GenericSubscribeReply0Packet::pipeHandle};
    }
};

// Describes an upload as a whole, while its bytes travel in BinaryData0Packet chunks. The total is
// 64 bits wide, so a size far above kMaxTransferSize still arrives intact and can be refused.
struct BinaryDataHeader0Packet {
    std::uint64_t totalSize = 0;
    std::uint32_t crc = 0;

    static constexpr std::string_view kName = "BinaryDataHeader0Packet";
    static constexpr auto fields() {
        return std::tuple{&BinaryDataHeader0Packet::totalSize, &BinaryDataHeader0Packet::crc};
    }
    friend bool operator==(const BinaryDataHeader0Packet&, const BinaryDataHeader0Packet&) = default;
};

// The largest upload a header may declare; the service refuses a larger one
// with Overflow, and the client refuses it before reading the file.
inline constexpr std::uint64_t kMaxTransferSize = 0x2000000;

// One chunk of an upload: a 5-byte fixed part (flags, length) and then length
// bytes. The length on the wire is always the size of data, so the two cannot
// disagree in memory.
struct BinaryData0Packet {
    // Separate bits, so a single chunk can be both first and last, with flags 0x03.
    static constexpr std::uint8_t FlagFirstPacket = 0x01;
    static constexpr std::uint8_t FlagLastPacket = 0x02;
    // One byte of flags and four of length; the data starts at offset 5 of the payload.
    static constexpr std::size_t kFixedSize = 5;

    std::uint8_t flags = 0;
    std::vector<std::uint8_t> data;
};

// Bits to be combined in BootConfig0Packet::flags: a manual boot of the uploaded binary is 1 | 2 =
// 3.
struct BootConfigFlags {
    static constexpr std::uint8_t ManualBoot = 1;
    static constexpr std::uint8_t UseUploadedBinary = 2;
    static constexpr std::uint8_t ApiOverride = 4;
    // Boot even on an unsupported USB speed.
    static constexpr std::uint8_t BootAnyway = 8;
};

// Packed to 1 + 8 + 4 + 3 * 8 = 37 bytes. The size and CRC fields have the same widths as those of
// BinaryDataHeader0Packet, so the values of both can be compared without conversion.
struct BootConfig0Packet {
    std::uint8_t flags = 0;  // BootConfigFlags
    std::uint64_t binarySize = 0;
    std::uint32_t binaryCrc = 0;
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    static constexpr std::string_view kName = "BootConfig0Packet";
    static constexpr auto fields() {
        return std::tuple{&BootConfig0Packet::flags, &BootConfig0Packet::binarySize, &BootConfig0Packet::binaryCrc,
                          &BootConfig0Packet::major, &BootConfig0Packet::minor,      &BootConfig0Packet::patch};
    }
};

// The values start at 0x10 and so stay clear of GetSettingResult, which shares the type byte in
// replies: 0x30 there is an integer, 2 is a type mismatch.
enum class SettingType : std::uint8_t {
    Erase = 0x10,
    String = 0x20,
    Integer = 0x30,
    Floating = 0x40,
};

// What a get-setting reply puts into the type byte in place of the requested
// type when it cannot answer. Shared by the service and the client library.
enum class GetSettingResult : std::uint8_t {
    MissingKey = 1,
    TypeMismatch = 2,
    EmptyKey = 3,
    UnknownType = 4,
    OtherFailure = 5,
};

// One layout serves every setting type: all three value slots are sent, and type tells which one
// counts. An integer setting thus still takes 261 + 1 + 261 + 8 + 8 = 539 bytes.
struct Setting0Packet {
    LongText key{};
    std::uint8_t type = 0;  // SettingType, or a GetSettingResult in a failed get reply
    LongText stringValue{};
    std::uint64_t integerValue = 0;
    double floatValue = 0.0;

    static constexpr std::string_view kName = "Setting0Packet";
    static constexpr auto fields() {
        return std::tuple{&Setting0Packet::key, &Setting0Packet::type, &Setting0Packet::stringValue,
                          &Setting0Packet::integerValue, &Setting0Packet::floatValue};
    }
};

// The capacity of both the device list and the bootloader list. Raising it changes their wire
// sizes: a fifth device would turn 1177 bytes into 1471.
inline constexpr std::size_t kMaxConnectedDevices = 4;

struct ConnectedDevice {
    std::uint8_t type = 0;  // usb::DeviceKind
    Serial id{};
    LongText path{};

    static constexpr std::string_view kName = "ConnectedDevice";
    static constexpr auto fields() {
        return std::tuple{&ConnectedDevice::type, &ConnectedDevice::id, &ConnectedDevice::path};
    }
};

// The array has its full size on the wire whatever count says: 1 + 4 * 294 = 1177 bytes, even for
// an empty list.
struct GetConnectedDevices0Packet {
    // The number of entries in use, from the front of devices. The byte could hold more than the
    // array does, so a loop over it has to stay within kMaxConnectedDevices.
    std::uint8_t count = 0;
    std::array<ConnectedDevice, kMaxConnectedDevices> devices{};

    static constexpr std::string_view kName = "GetConnectedDevices0Packet";
    static constexpr auto fields() {
        return std::tuple{&GetConnectedDevices0Packet::count, &GetConnectedDevices0Packet::devices};
    }
};

struct BootloaderStatus {
    std::uint64_t status = 0;
    std::uint64_t errorCode = 0;
    Serial serial{};

    static constexpr std::string_view kName = "BootloaderStatus";
    static constexpr auto fields() {
        return std::tuple{&BootloaderStatus::status, &BootloaderStatus::errorCode, &BootloaderStatus::serial};
    }
};

// Built like the device list, with 1 + 4 * 48 = 193 bytes. Each entry carries its own serial, so
// it can be matched to a device without relying on equal positions in the two lists.
struct GetBootloaderStatus0Packet {
    std::uint8_t count = 0;
    std::array<BootloaderStatus, kMaxConnectedDevices> statuses{};

    static constexpr std::string_view kName = "GetBootloaderStatus0Packet";
    static constexpr auto fields() {
        return std::tuple{&GetBootloaderStatus0Packet::count, &GetBootloaderStatus0Packet::statuses};
    }
};

// ---- Wand and HMD records ----

enum class WandPairingStatus : std::uint8_t {
    // Numbering starts at 1, so the 0 of a default reply is none of these states.
    NotLocked = 1,
    Started = 2,
    InProgress = 3,
    NotPairing = 4,
    Paired = 5,
    Cancelled = 6,
};

// The code always takes its seven bytes, also with a status that has no code to show.
struct WandPairingReply0Packet {
    std::uint8_t status = 0;  // WandPairingStatus
    Text<kPairingCodeSize> code{};

    static constexpr std::string_view kName = "WandPairingReply0Packet";
    static constexpr auto fields() {
        return std::tuple{&WandPairingReply0Packet::status, &WandPairingReply0Packet::code};
    }
};

// The array length of both wand list formats, and with it part of their wire sizes.
inline constexpr std::size_t kMaxWands = 8;

struct FirmwareVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    static constexpr std::string_view kName = "FirmwareVersion";
    static constexpr auto fields() {
        return std::tuple{&FirmwareVersion::major, &FirmwareVersion::minor, &FirmwareVersion::patch};
    }
};

// The hash stands before statusFlags in memory but after it on the wire: the flags are at offset
// 5, the hash at 9 and the serial at 29, for 61 bytes in all.
struct WandDescription0 {
    std::uint8_t mappedId = 0;
    std::uint8_t majorVersion = 0;
    std::uint8_t minorVersion = 0;
    std::uint16_t patchVersion = 0;
    std::array<std::uint8_t, kHashSize> hash{};
    std::uint32_t statusFlags = 0;
    Serial serial{};

    static constexpr std::string_view kName = "WandDescription0";
    // The name of the list packet made of these entries; the packet template takes it as its
    // kName, so that log lines tell the two formats apart.
    static constexpr std::string_view kListName = "WandDescriptions0Packet";
    static constexpr auto fields() {
        return std::tuple{&WandDescription0::mappedId,     &WandDescription0::majorVersion,
                          &WandDescription0::minorVersion, &WandDescription0::patchVersion,
                          &WandDescription0::statusFlags,  &WandDescription0::hash,
                          &WandDescription0::serial};
    }
};

// On the wire the numbers come first and the byte arrays last: the hash starts at offset 37, the
// serial at 57 and reserved16 at 89, which ends the entry at 105 bytes. The members stand in
// another order, so a new one needs its place in both.
struct WandDescription1 {
    std::uint32_t sessionId = 0;
    std::uint8_t mappedId = 0;
    std::uint8_t majorVersion = 0;
    std::uint8_t minorVersion = 0;
    std::uint16_t patchVersion = 0;
    std::array<std::uint8_t, kHashSize> hash{};
    std::uint32_t statusFlags = 0;
    Serial serial{};
    std::array<std::uint8_t, 16> reserved16{};
    std::uint32_t pcbRevision = 0;
    std::uint32_t imuChip = 0;  // 1 BMI160, 2 BMI270, 0 any other
    std::uint64_t entryFlags = 0;
    std::uint64_t reserved = 0;

    static constexpr std::string_view kName = "WandDescription1";
    static constexpr std::string_view kListName = "WandDescriptions1Packet";
    static constexpr auto fields() {
        return std::tuple{&WandDescription1::sessionId,    &WandDescription1::mappedId,
                          &WandDescription1::majorVersion, &WandDescription1::minorVersion,
                          &WandDescription1::patchVersion, &WandDescription1::statusFlags,
                          &WandDescription1::pcbRevision,  &WandDescription1::imuChip,
                          &WandDescription1::entryFlags,   &WandDescription1::reserved,
                          &WandDescription1::hash,         &WandDescription1::serial,
                          &WandDescription1::reserved16};
    }
};

// The two wand list formats share their header and differ in their entries.
template <typename Entry>
struct WandDescriptionsPacket {
    // Last in memory, currentVersion is first on the wire: the serial starts at offset 24, count
    // is at 56 and the entries begin at 57. With eight entries of 61 bytes that makes 545, with
    // 105 bytes each 897.
    Serial serial{};
    std::uint8_t count = 0;
    std::array<Entry, kMaxWands> wands{};
    FirmwareVersion currentVersion{};

    static constexpr std::string_view kName = Entry::kListName;
    // The highest valid count. A larger one would name entries that the array does not have; the
    // malformed-count errors in proto.cpp report such a value next to its limit.
    static constexpr std::size_t kMaxCount = kMaxWands;
    static constexpr auto fields() {
        return std::tuple{&WandDescriptionsPacket::currentVersion, &WandDescriptionsPacket::serial,
                          &WandDescriptionsPacket::count, &WandDescriptionsPacket::wands};
    }
};

using WandDescriptions0Packet = WandDescriptionsPacket<WandDescription0>;
using WandDescriptions1Packet = WandDescriptionsPacket<WandDescription1>;

// The serial and mappedId together pick the target, and the last byte picks the image.
struct WandFlash0Packet {
    Serial serial{};
    std::uint8_t mappedId = 0;
    std::uint8_t useUploadedBinary = 0;  // 1: the upload; anything else: the built-in image

    static constexpr std::string_view kName = "WandFlash0Packet";
    static constexpr auto fields() {
        return std::tuple{&WandFlash0Packet::serial, &WandFlash0Packet::mappedId,
                          &WandFlash0Packet::useUploadedBinary};
    }
};

// The four texts alone take 4 * 261 = 1044 of the 1093 bytes, and they are sent at full width even
// when empty. A buffer for this request needs room for the header on top.
struct HmdLockRequest0Packet {
    Serial serial{};
    std::uint64_t processId = 0;
    std::uint8_t sdkType = 0;
    LongText sdkVersion{};
    LongText name{};
    LongText appId{};
    LongText appVersion{};
    std::uint64_t flags = 0;

    static constexpr std::string_view kName = "HmdLockRequest0Packet";
    static constexpr auto fields() {
        return std::tuple{&HmdLockRequest0Packet::serial,     &HmdLockRequest0Packet::processId,
                          &HmdLockRequest0Packet::sdkType,    &HmdLockRequest0Packet::sdkVersion,
                          &HmdLockRequest0Packet::name,       &HmdLockRequest0Packet::appId,
                          &HmdLockRequest0Packet::appVersion, &HmdLockRequest0Packet::flags};
    }
};

// The status comes first, as in GenericSubscribeReply0Packet, so the first two bytes of either
// reply tell whether it was granted. The handle follows the serial at offset 34.
struct HmdLockResult0Packet {
    std::uint16_t status = 0;  // ServiceErrorCodes
    Serial serial{};
    std::uint64_t deviceHandle = 0;

    static constexpr std::string_view kName = "HmdLockResult0Packet";
    static constexpr auto fields() {
        return std::tuple{&HmdLockResult0Packet::status, &HmdLockResult0Packet::serial,
                          &HmdLockResult0Packet::deviceHandle};
    }
};

// Stored x, y, z, w like every quaternion of the system; the stream sends w first.
struct StreamQuaternion {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    // The default is all zeros and not the identity, which would need w = 1, so an unset
    // orientation is no valid rotation.
    float w = 0.0f;

    static constexpr std::string_view kName = "StreamQuaternion";
    static constexpr auto fields() {
        return std::tuple{&StreamQuaternion::w, &StreamQuaternion::x, &StreamQuaternion::y, &StreamQuaternion::z};
    }
};

// mappedId leads on the wire although sequence leads in memory, which puts sequence at offset 1.
// The orientation starts at 31 and the points at 47, and 9 * 4 more bytes end the record at 83.
// Most fields are unaligned there, so they cannot be read in place through a typed pointer.
struct WandStateStream0Packet {
    std::uint64_t sequence = 0;
    std::uint8_t mappedId = 0;
    std::uint64_t flags = 0;
    std::uint8_t buttons = 0;
    std::uint8_t reserved = 0;
    float stickX = 0.0f;
    float stickY = 0.0f;
    float trigger = 0.0f;
    StreamQuaternion orientation{};
    std::array<float, 9> points{};

    static constexpr std::string_view kName = "WandStateStream0Packet";
    static constexpr auto fields() {
        return std::tuple{&WandStateStream0Packet::mappedId, &WandStateStream0Packet::sequence,
                          &WandStateStream0Packet::flags,    &WandStateStream0Packet::buttons,
                          &WandStateStream0Packet::reserved, &WandStateStream0Packet::stickX,
                          &WandStateStream0Packet::stickY,   &WandStateStream0Packet::trigger,
                          &WandStateStream0Packet::orientation, &WandStateStream0Packet::points};
    }
};

// ---- Operations ----
// A payload is the bytes after the header; an area is the room after the
// header, its size the capacity. Encoders return the bytes written and leave
// the payload length to the caller. The named operations of the fixed-size
// records are the generic codec of wire_record.h for that record.

using Payload = std::span<const std::uint8_t>;
using Area = std::span<std::uint8_t>;

// Writes the two bytes of a SimpleData0Packet and sets length to 2. length holds
// the capacity on entry; a capacity below 2 fails without a log line.
core::Result<> encodeSimpleData0Packet(std::uint16_t code, std::uint8_t* area, std::uint32_t& length);
// A scoped enumeration does not convert to its number by itself; this overload does it, so named
// codes and raw 16-bit ones end in the same encoder.
inline core::Result<> encodeSimpleData0Packet(ServiceErrorCodes code, std::uint8_t* area, std::uint32_t& length) {
    return encodeSimpleData0Packet(static_cast<std::uint16_t>(code), area, length);
}
// A reference to the generic decoder for this record, so the name adds no wrapper and no code of
// its own. The encoder above is a real function because it takes a pointer and an in-out length in
// place of an area.
inline constexpr auto& decodeSimpleData0Packet = decodeRecord<SimpleData0Packet>;

inline constexpr auto& encodeGenericSerial0Packet = encodeRecord<GenericSerial0Packet>;
inline constexpr auto& decodeGenericSerial0Packet = decodeRecord<GenericSerial0Packet>;
// Some records are named in one direction only: the subscribe request has a decoder here and its
// reply an encoder.
inline constexpr auto& decodeGenericSubscribe0Packet = decodeRecord<GenericSubscribe0Packet>;
inline constexpr auto& encodeGenericSubscribeReply0Packet = encodeRecord<GenericSubscribeReply0Packet>;
inline constexpr auto& encodeBinaryDataHeader0Packet = encodeRecord<BinaryDataHeader0Packet>;
inline constexpr auto& decodeBinaryDataHeader0Packet = decodeRecord<BinaryDataHeader0Packet>;
// Returns 5 plus the data size, since the size of a chunk is known only at run time. This is why
// the chunk pair are functions and not references to the generic codec.
core::Result<std::uint64_t> encodeBinaryData0Packet(Area area, const BinaryData0Packet& record);
// Copies the data into the record, so the payload buffer can be reused once the call returns.
core::Result<> decodeBinaryData0Packet(Payload payload, BinaryData0Packet& record);
inline constexpr auto& encodeBootConfig0Packet = encodeRecord<BootConfig0Packet>;
inline constexpr auto& decodeBootConfig0Packet = decodeRecord<BootConfig0Packet>;
inline constexpr auto& encodeSetting0Packet = encodeRecord<Setting0Packet>;
inline constexpr auto& decodeSetting0Packet = decodeRecord<Setting0Packet>;
inline constexpr auto& encodeGetConnectedDevices0Packet = encodeRecord<GetConnectedDevices0Packet>;
inline constexpr auto& decodeGetConnectedDevices0Packet = decodeRecord<GetConnectedDevices0Packet>;
inline constexpr auto& encodeGetBootloaderStatus0Packet = encodeRecord<GetBootloaderStatus0Packet>;
inline constexpr auto& decodeGetBootloaderStatus0Packet = decodeRecord<GetBootloaderStatus0Packet>;

inline constexpr auto& encodeWandPairingReply0Packet = encodeRecord<WandPairingReply0Packet>;
inline constexpr auto& decodeWandPairingReply0Packet = decodeRecord<WandPairingReply0Packet>;
// The older-numbered list format is named for encoding only, while format 1 has both directions.
inline constexpr auto& encodeWandDescriptions0Packet = encodeRecord<WandDescriptions0Packet>;
inline constexpr auto& encodeWandDescriptions1Packet = encodeRecord<WandDescriptions1Packet>;
inline constexpr auto& decodeWandDescriptions1Packet = decodeRecord<WandDescriptions1Packet>;
inline constexpr auto& encodeWandFlash0Packet = encodeRecord<WandFlash0Packet>;
inline constexpr auto& decodeWandFlash0Packet = decodeRecord<WandFlash0Packet>;
inline constexpr auto& encodeHmdLockRequest0Packet = encodeRecord<HmdLockRequest0Packet>;
inline constexpr auto& decodeHmdLockRequest0Packet = decodeRecord<HmdLockRequest0Packet>;
inline constexpr auto& encodeHmdLockResult0Packet = encodeRecord<HmdLockResult0Packet>;
inline constexpr auto& encodeWandStateStream0Packet = encodeRecord<WandStateStream0Packet>;

}  // namespace host::proto
