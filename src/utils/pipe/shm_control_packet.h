#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace utils::pipe {

enum class ShmPacketType : std::uint8_t {
    Config = 1,         // service, once, first: a = write capacity, b = read capacity, c/d = section handle
    Shutdown = 2,       // the side that closes
    DataAvailable = 3,  // the writer: a = offset in its ring, b = size
    DataConsumed = 4,   // the reader: a and b as received
};

// The control packet of a shared-memory pipe. On the wire: the fields below in
// this order, little-endian, 17 bytes.
struct ShmControlPacket {
    ShmPacketType type{};
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::uint32_t c = 0;
    std::uint32_t d = 0;

    // The one list of the wire fields, in wire order.
    template <typename Packet, typename Visit>
    static constexpr void forEachField(Packet& packet, Visit&& visit) {
        visit(packet.type);
        visit(packet.a);
        visit(packet.b);
        visit(packet.c);
        visit(packet.d);
    }

    static constexpr std::size_t wireSize() {
        std::size_t size = 0;
        ShmControlPacket packet;
        forEachField(packet, [&](const auto& field) { size += sizeof(field); });
        return size;
    }

    // c is the low half.
    std::uint64_t handle() const noexcept { return c | (std::uint64_t{d} << 32); }
    void setHandle(std::uint64_t value) noexcept {
        c = static_cast<std::uint32_t>(value);
        d = static_cast<std::uint32_t>(value >> 32);
    }

    // A capacity below the wire size is invalid_argument.
    static core::Result<std::uint64_t> encode(const ShmControlPacket& packet, std::uint8_t* buffer,
                                              std::uint64_t capacity);
    // Fewer bytes than the wire size is invalid_argument. The type is not checked.
    static core::Result<ShmControlPacket> decode(const std::uint8_t* buffer, std::uint64_t size);

    friend bool operator==(const ShmControlPacket&, const ShmControlPacket&) = default;
};

inline constexpr std::size_t kShmControlPacketSize = ShmControlPacket::wireSize();
static_assert(kShmControlPacketSize == 17);

}  // namespace utils::pipe
