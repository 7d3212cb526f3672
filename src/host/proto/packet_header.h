#pragma once

#include <bit>
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <tuple>
#include <vector>

#include "utils/wire/wire.h"

// The 16-byte header of every host-protocol message. Unlike the payloads it is
// big-endian, and so is the 64-bit code of an error reply: the same record
// codec as the payloads, in the other byte order.
namespace host::proto {

struct ProtocolVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;

    static constexpr auto fields() {
        return std::tuple{&ProtocolVersion::major, &ProtocolVersion::minor, &ProtocolVersion::patch};
    }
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

    static constexpr auto fields() {
        return std::tuple{&PacketHeader::version, &PacketHeader::flags, &PacketHeader::reserved,
                          &PacketHeader::requestId};
    }
    friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

static_assert(utils::wire::fixedSize<PacketHeader>() == PacketHeader::kSize);

enum class ErrorReplyCode : std::uint64_t {
    ClientProtocolIncompatible = 1,
    InvalidPacketHeader = 2,
    RequestIdUnknown = 3,
    DeviceNotFound = 4,
};

inline constexpr std::size_t kErrorReplySize = PacketHeader::kSize + 8;

using HeaderReader = utils::wire::Reader<std::endian::big>;
using HeaderWriter = utils::wire::Writer<std::endian::big>;

// Callers guarantee 16 bytes at out / in.
inline void encodeHeader(const PacketHeader& h, std::uint8_t* out) {
    HeaderWriter writer(out, PacketHeader::kSize);
    writer(h);
}

inline PacketHeader decodeHeader(const std::uint8_t* in) {
    PacketHeader h;
    HeaderReader reader(in, PacketHeader::kSize);
    reader(h);
    return h;
}

// A whole request: the header of the current version, then the payload.
inline std::vector<std::uint8_t> requestMessage(std::uint16_t requestId, std::span<const std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> message(PacketHeader::kSize + payload.size());
    encodeHeader({kProtocolVersion, 0, 0, requestId}, message.data());
    std::copy(payload.begin(), payload.end(), message.begin() + PacketHeader::kSize);
    return message;
}

// A whole error reply: header (version 0.1.0, error flag, requestId), then the code.
inline void encodeErrorReply(std::uint16_t requestId, ErrorReplyCode code, std::uint8_t* out) {
    encodeHeader({kProtocolVersion, PacketHeader::kErrorFlag, 0, requestId}, out);
    HeaderWriter writer(out + PacketHeader::kSize, 8);
    writer(static_cast<std::uint64_t>(code));
}

inline std::uint64_t decodeErrorReplyCode(const std::uint8_t* reply) {
    std::uint64_t code = 0;
    HeaderReader reader(reply + PacketHeader::kSize, 8);
    reader(code);
    return code;
}

}  // namespace host::proto
