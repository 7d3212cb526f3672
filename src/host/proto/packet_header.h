#pragma once

#include <cstddef>
#include <cstdint>

// The 16-byte header of every host-protocol message. Unlike the payloads it is
// big-endian, and so is the 64-bit code of an error reply.
namespace host::proto {

struct ProtocolVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

// What both sides write into every message.
inline constexpr ProtocolVersion kProtocolVersion{0, 1, 0};

struct PacketHeader {
    static constexpr std::size_t kSize = 16;
    static constexpr std::uint8_t kErrorFlag = 0x01;

    ProtocolVersion version;
    std::uint8_t flags = 0;
    std::uint8_t reserved = 0;
    std::uint16_t requestId = 0;
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

enum class ErrorReplyCode : std::uint64_t {
    ClientProtocolIncompatible = 1,
    InvalidPacketHeader = 2,
    RequestIdUnknown = 3,
    DeviceNotFound = 4,
};

inline constexpr std::size_t kErrorReplySize = PacketHeader::kSize + 8;

namespace detail {
inline void putBe(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}
inline std::uint64_t getBe(const std::uint8_t* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | in[i];
    return value;
}
}  // namespace detail

// Callers guarantee 16 bytes at out / in.
inline void encodeHeader(const PacketHeader& h, std::uint8_t* out) {
    detail::putBe(out + 0, h.version.major, 4);
    detail::putBe(out + 4, h.version.minor, 4);
    detail::putBe(out + 8, h.version.patch, 4);
    out[12] = h.flags;
    out[13] = h.reserved;
    detail::putBe(out + 14, h.requestId, 2);
}

inline PacketHeader decodeHeader(const std::uint8_t* in) {
    PacketHeader h;
    h.version.major = static_cast<std::uint32_t>(detail::getBe(in + 0, 4));
    h.version.minor = static_cast<std::uint32_t>(detail::getBe(in + 4, 4));
    h.version.patch = static_cast<std::uint32_t>(detail::getBe(in + 8, 4));
    h.flags = in[12];
    h.reserved = in[13];
    h.requestId = static_cast<std::uint16_t>(detail::getBe(in + 14, 2));
    return h;
}

// A whole error reply: header (version 0.1.0, error flag, requestId), then the code.
inline void encodeErrorReply(std::uint16_t requestId, ErrorReplyCode code, std::uint8_t* out) {
    encodeHeader({kProtocolVersion, PacketHeader::kErrorFlag, 0, requestId}, out);
    detail::putBe(out + PacketHeader::kSize, static_cast<std::uint64_t>(code), 8);
}

inline std::uint64_t decodeErrorReplyCode(const std::uint8_t* reply) {
    return detail::getBe(reply + PacketHeader::kSize, 8);
}

}  // namespace host::proto
