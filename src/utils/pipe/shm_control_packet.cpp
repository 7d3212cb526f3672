/*
 * Converts control packets to and from their 17 wire bytes. Both directions check the length
 * first, then walk the fields through forEachField, so they share one field order and can't drift
 * apart.
 */
#include "utils/pipe/shm_control_packet.h"

#include <type_traits>

#include "logg/log.h"
#include "utils/byte_cursor.h"

namespace utils::pipe {

core::Result<std::uint64_t> ShmControlPacket::encode(const ShmControlPacket& packet, std::uint8_t* buffer,
                                                     std::uint64_t capacity) {
    if (capacity < kShmControlPacketSize) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Buffer to small to encode packet to ({:#x} < {:#x})", capacity,
                                          kShmControlPacketSize);
    }
    // Bounded by the wire size, not by capacity, so bytes past the 17th stay untouched. The fields
    // add up to exactly this size (1 + 4 * 4), which is why the results of the single writes can
    // be dropped.
    ByteWriter writer(buffer, kShmControlPacketSize);
    forEachField(packet, [&](const auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_enum_v<Field>) {
            (void)writer.writeU8(static_cast<std::uint8_t>(field));
        } else {
            (void)writer.writeU32(field);
        }
    });
    return kShmControlPacketSize;
}

core::Result<ShmControlPacket> ShmControlPacket::decode(const std::uint8_t* buffer, std::uint64_t size) {
    if (size < kShmControlPacketSize) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Buffer too small to decode packet ({:#x} < {:#x})", size,
                                          kShmControlPacketSize);
    }
    ShmControlPacket packet;
    // Surplus input is ignored: of 20 bytes, the last 3 are never looked at.
    ByteReader reader(buffer, kShmControlPacketSize);
    forEachField(packet, [&](auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        if constexpr (std::is_enum_v<Field>) {
            std::uint8_t raw = 0;
            (void)reader.readU8(raw);
            // The enum has a fixed underlying type, so a byte without an enumerator, such as 5, is
            // still a valid value to hold and compare.
            field = static_cast<Field>(raw);
        } else {
            (void)reader.readU32(field);
        }
    });
    return packet;
}

}  // namespace utils::pipe
