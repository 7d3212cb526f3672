/*
 * Fixes the wire size of the payload records at compile time, gives codec failures their log lines
 * and error codes, and holds the codecs written by hand: the SimpleData0Packet encoder and both
 * directions of BinaryData0Packet. These check the room or the payload size before they touch the
 * bytes, so a refused encode leaves the area as it was.
 */
#include "host/proto/proto.h"

#include <limits>

namespace host::proto {

// The sum of the field widths without padding. A changed width, or a field dropped from fields(),
// stops the build here; two swapped fields keep the sum and pass, so the order needs its own care.
static_assert(kWireSize<SimpleData0Packet> == 2);
static_assert(kWireSize<Void0Packet> == 0);
static_assert(kWireSize<GenericSerial0Packet> == 32);
static_assert(kWireSize<GenericSubscribe0Packet> == 40);
static_assert(kWireSize<GenericSubscribeReply0Packet> == 10);
static_assert(kWireSize<BinaryDataHeader0Packet> == 12);
static_assert(kWireSize<BootConfig0Packet> == 37);
static_assert(kWireSize<Setting0Packet> == 539);
static_assert(kWireSize<ConnectedDevice> == 294);
static_assert(kWireSize<GetConnectedDevices0Packet> == 1177);
static_assert(kWireSize<BootloaderStatus> == 48);
static_assert(kWireSize<GetBootloaderStatus0Packet> == 193);
static_assert(kWireSize<WandPairingReply0Packet> == 8);
static_assert(kWireSize<WandDescription0> == 61);
static_assert(kWireSize<WandDescriptions0Packet> == 545);
static_assert(kWireSize<WandDescription1> == 105);
static_assert(kWireSize<WandDescriptions1Packet> == 897);
static_assert(kWireSize<WandFlash0Packet> == 34);
static_assert(kWireSize<HmdLockRequest0Packet> == 1093);
static_assert(kWireSize<HmdLockResult0Packet> == 42);
static_assert(kWireSize<WandStateStream0Packet> == 83);

namespace detail {

// Both numbers are logged in hex, the room first: 4 bytes for a 10-byte record reads (0x4 < 0xa).
std::error_code encodeTooSmall(std::string_view name, std::size_t capacity, std::size_t size) {
    return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                      "Buffer too small to encode '{}' packet to ({:#x} < {:#x})", name, capacity,
                                      size);
}

std::error_code decodeTooSmall(std::string_view name, std::size_t available, std::size_t size) {
    return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                      "Buffer too small to decode '{}' packet to ({:#x} < {:#x})", name, available,
                                      size);
}

std::error_code encodeFieldFailed(std::error_code ec) {
    return logg::logAndReturnError(LOGG_HERE, ec, "error encoding payload");
}

std::error_code decodeFieldFailed(std::error_code ec) {
    return logg::logAndReturnError(LOGG_HERE, ec, "error decoding payload");
}

std::error_code encodeMalformedCount(std::string_view name, std::size_t count, std::size_t max) {
    // Logged like an internal error, as it is one of the producer's, but the
    // caller sees an invalid argument.
    (void)logg::internalErrorFmt(LOGG_HERE, "Cannot encode malformed {} with {} wands, max is {}", name, count, max);
    return std::make_error_code(std::errc::invalid_argument);
}

// Unlike the encoding side, this hands on the error that the logging call returns, without
// replacing it by invalid_argument.
std::error_code decodeMalformedCount(std::string_view name, std::size_t count, std::size_t max) {
    return logg::internalErrorFmt(LOGG_HERE, "Cannot decode malformed {} with {} wands, max is {}", name, count, max);
}

}  // namespace detail

core::Result<> encodeSimpleData0Packet(std::uint16_t code, std::uint8_t* area, std::uint32_t& length) {
    // On this failure length keeps the caller's capacity; it becomes the written size only after
    // the write has succeeded.
    if (length < kWireSize<SimpleData0Packet>) return std::errc::invalid_argument;
    ByteWriter writer(area, kWireSize<SimpleData0Packet>);
    if (auto ec = writer.writeU16(code)) return detail::encodeFieldFailed(ec);
    length = kWireSize<SimpleData0Packet>;
    return {};
}

// The chunk's length prefix is u32: a chunk that cannot be described by it is
// refused before anything is written.
core::Result<std::uint64_t> encodeBinaryData0Packet(Area area, const BinaryData0Packet& record) {
    constexpr std::string_view name = "BinaryData0Packet";
    if (record.data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Cannot encode '{}' packet of {:#x} bytes", name, record.data.size());
    }
    // Three data bytes need 5 + 3 = 8 bytes of room. An empty chunk is valid and takes 5.
    const std::size_t size = BinaryData0Packet::kFixedSize + record.data.size();
    if (area.size() < size) return detail::encodeTooSmall(name, area.size(), size);
    ByteWriter writer(area.data(), size);
    std::error_code ec = writer.writeU8(record.flags);
    // The narrowing cast loses nothing, as larger sizes were refused above. After the first failed
    // write the remaining ones are skipped and its error is kept.
    if (!ec) ec = writer.writeU32(static_cast<std::uint32_t>(record.data.size()));
    if (!ec) ec = writer.writeBytes(record.data.data(), record.data.size());
    if (ec) return detail::encodeFieldFailed(ec);
    return std::uint64_t{size};
}

core::Result<> decodeBinaryData0Packet(Payload payload, BinaryData0Packet& record) {
    constexpr std::string_view name = "BinaryData0Packet";
    // The fixed part has to be there in full before the length in it can be read.
    if (payload.size() < BinaryData0Packet::kFixedSize) {
        return detail::decodeTooSmall(name, payload.size(), BinaryData0Packet::kFixedSize);
    }
    ByteReader reader(payload.data(), payload.size());
    // Read into locals, so that a payload refused by either size check leaves the caller's record
    // unchanged.
    std::uint8_t flags = 0;
    std::uint32_t length = 0;
    std::error_code ec = reader.readU8(flags);
    if (!ec) ec = reader.readU32(length);
    if (ec) return detail::decodeFieldFailed(ec);
    // In 64 bits, so that a length near the u32 limit cannot wrap the sum.
    const std::uint64_t size = std::uint64_t{BinaryData0Packet::kFixedSize} + length;
    // A length of 3 needs 8 bytes. A longer payload is accepted and the bytes after the chunk are
    // ignored.
    if (payload.size() < size) return detail::decodeTooSmall(name, payload.size(), size);
    record.flags = flags;
    // Resized only after the length was checked against the payload, so a false length cannot
    // cause an allocation larger than the bytes received. Old contents of a reused record are
    // replaced.
    record.data.resize(length);
    if (auto readEc = reader.readBytes(record.data.data(), length)) return detail::decodeFieldFailed(readEc);
    return {};
}

}  // namespace host::proto
