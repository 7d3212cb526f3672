/*
 * Converts between raw USB bytes and the protocol's records, with most records' own layout
 * functions naming the fields in wire order for both directions. Decoders check the length first,
 * and the two bulk decoders then check the leading type byte, before a reader fills the caller's
 * record. Counts taken from a packet are compared with the record's capacity and with the bytes
 * received before elements are read. Encoders pass a record through a bounded writer and return
 * how many bytes it produced.
 */
#include "hmd/usb/proto/ctl/proto.h"

#include <algorithm>

#include "logg/log.h"
#include "utils/hex_dump.h"

namespace hmd::usb::proto::ctl {
namespace {

constexpr std::uint8_t typeByte(BulkPacketType type) { return static_cast<std::uint8_t>(type); }

// Runs a record's declaration into the output; a failure is logged with the
// encoder's message.
template <typename R>
core::Result<std::size_t> encode(std::uint8_t* out, std::size_t capacity, const R& record, const char* message) {
    wire::Writer writer(out, capacity);
    // A layout returns false once a field fails, so the writer's error is logged and returned in
    // place of a byte count.
    if (!R::layout(writer, record)) return logg::logAndReturnError(LOGG_HERE, writer.error(), message);
    return writer.written();
}

}  // namespace

core::Result<> decodeGetDeviceTime0(const std::uint8_t* data, std::size_t size, std::uint64_t& deviceTimeNs) {
    // Eight bytes are the minimum, not an exact size: 7 fail, while anything after the eighth is
    // ignored.
    if (size < sizeof(deviceTimeNs)) return std::errc::invalid_argument;
    wire::Reader reader(data, size);
    reader(deviceTimeNs);
    return reader.error();
}

core::Result<> decodeGetWandDescriptions0(const std::uint8_t* data, std::size_t size,
                                          GetWandDescriptions0Packet& packet) {
    // Entries are appended below, so old ones would mix with the reply's and use up the eight
    // slots.
    packet.descriptions.clear();
    if (size == 0) return std::errc::invalid_argument;
    const std::size_t count = data[0];
    // Keeps the appends below within capacity. It runs before the length check, so a count of 9 is
    // reported as such whatever the length.
    if (count > kMaxWandDescriptions) {
        return logg::internalErrorFmt(LOGG_HERE,
                                      "GetWandDescriptions0 packet description count exceeds maximum allowed ({} > {})",
                                      count, kMaxWandDescriptions);
    }
    // Three descriptions need 1 + 71 * 3 = 214 bytes. The match is exact, so trailing bytes are
    // refused as well.
    const std::size_t expected = 1 + kWandDescriptionSize * count;
    if (size != expected) {
        return logg::internalErrorFmt(
            LOGG_HERE, "GetWandDescriptions0 packet size is incorrect  (got {}, expected {} for {} descriptions)", size,
            expected, count);
    }
    wire::Reader reader(data + 1, size - 1);
    for (std::size_t i = 0; i < count; ++i) {
        auto& d = packet.descriptions.emplace_back();
        if (!reader(d)) return reader.error();
        const auto chip = static_cast<ImuChip>(d.imuChip);
        // An unlisted chip number such as 3 becomes 0, while the rest of the description is kept.
        if (chip != ImuChip::Bmi160 && chip != ImuChip::Bmi270) d.imuChip = static_cast<std::uint16_t>(ImuChip::Unknown);
    }
    return {};
}

core::Result<> decodeWandReport0(const std::uint8_t* data, std::size_t size, WandReport0Packet& packet) {
    if (size < kWandReport0Size) return std::errc::invalid_argument;
    if (data[0] != typeByte(BulkPacketType::WandReport0)) {
        return logg::internalErrorFmt(LOGG_HERE, "packet type mismatch for WandReport: {}", data[0]);
    }
    // The layout begins with the type byte, so reading starts at data[0]. Bytes past the 94 of the
    // report stay outside the reader.
    wire::Reader reader(data, kWandReport0Size);
    WandReport0Packet::layout(reader, packet);
    return reader.error();
}

core::Result<> decodeWandBlobs0(const std::uint8_t* data, std::size_t size, WandBlobs0Packet& packet) {
    if (size < kWandBlobs0HeaderSize) return std::errc::invalid_argument;
    if (data[0] != typeByte(BulkPacketType::WandBlobs0)) {
        return logg::internalErrorFmt(LOGG_HERE, "packet type mismatch for WandBlobs0: {}", data[0]);
    }
    wire::Reader reader(data, size);
    if (!WandBlobs0Packet::headerLayout(reader, packet)) return reader.error();
    const std::uint64_t count = packet.count;
    // From here the field counts the centroids already stored, not those declared, so a refused
    // count leaves it at 0.
    packet.count = 0;
    if (count > kMaxBlobs) {
        return logg::internalErrorFmt(LOGG_HERE, "Declared blob count exceeds vector capacity ({} > {})", count,
                                      kMaxBlobs);
    }
    // Two blobs need 39 + 8 * 2 = 55 bytes. A longer packet passes, unlike a wand description
    // reply.
    const std::size_t needed = kWandBlobs0HeaderSize + kBlobCentroidSize * count;
    if (size < needed) {
        return logg::internalErrorFmt(LOGG_HERE, "Declared blob count exceeds packet size({} < {} for {} blobs)", size,
                                      needed, count);
    }
    for (; packet.count < count; ++packet.count) {
        if (!reader(packet.centroids[packet.count])) return reader.error();
    }
    return {};
}

core::Result<BulkPacketType> decodeBulkPacketType(const std::uint8_t* data, std::size_t size) {
    // The range test relies on the enumerators being contiguous from 1 to 4; a type added after
    // WandBlobs0 is refused until the upper bound moves.
    if (size > 0 && data[0] >= typeByte(BulkPacketType::SensorData0) && data[0] <= typeByte(BulkPacketType::WandBlobs0)) {
        return static_cast<BulkPacketType>(data[0]);
    }
    // At most 16 bytes are dumped, and none for an empty packet.
    logg::logError("BULK DECODE FAILED : {: #x}", utils::HexDump(data, std::min<std::size_t>(size, 16)));
    return std::errc::invalid_argument;
}

core::Result<std::size_t> encodeSetPairingMode0(std::uint8_t* out, std::size_t capacity,
                                                const SetPairingMode0Payload& payload) {
    // Modes run from NONE (0) to WILDCARD (3); 4 names no mode.
    if (payload.mode > static_cast<std::uint8_t>(PairingMode::Wildcard) || payload.keySize > kMaxPairingKey) {
        return std::errc::invalid_argument;
    }
    // Success yields 68 bytes whatever the key size, as the key is padded to 66.
    return encode(out, capacity, payload, "error encoding SetPairingMode0 payload");
}

core::Result<std::size_t> encodeFirmwareUpdateChunk0(std::uint8_t* out, std::size_t capacity,
                                                     const FirmwareUpdateChunk0Payload& payload) {
    // A length beyond the record's data fails like a short output span rather
    // than reading past the record.
    return encode(out, capacity, payload, "error encoding FirmwareUpdateChunk0 payload");
}

core::Result<std::size_t> encodeSetWandSecret0(std::uint8_t* out, std::size_t capacity,
                                               const SetWandSecret0Payload& payload) {
    // Refused here, a long secret gives invalid_argument without a log line, unlike a firmware
    // chunk's excessive length.
    if (payload.length > kMaxWandSecret) return std::errc::invalid_argument;
    return encode(out, capacity, payload, "error encoding SetWandSecret0Payload payload");
}

core::Result<std::size_t> encodeSetWandLedsMode0(std::uint8_t* out, std::size_t capacity,
                                                 const SetWandLedsMode0Packet& packet) {
    // This covers both one-byte fields, which is why the layout's result is not consulted below.
    if (capacity < wire::fixedSize<SetWandLedsMode0Packet>()) return std::errc::invalid_argument;
    wire::Writer writer(out, capacity);
    SetWandLedsMode0Packet::layout(writer, packet);
    return writer.written();
}

}  // namespace hmd::usb::proto::ctl
