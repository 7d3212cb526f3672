#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"
#include "host/proto/proto.h"
#include "logg/log.h"

// The client's side of the host protocol's messages: the request it writes,
// the reply and the broadcasts it reads. The records go through the protocol's
// own codec (host/proto).
namespace ostrivel::client {

// A request's payload. A header-only request is the empty Void0Packet.
template <typename Request>
core::Result<std::uint64_t> encodeRequest(host::proto::Area area, const Request& request) {
    return host::proto::encodeRecord(area, request);
}
inline core::Result<std::uint64_t> encodeRequest(host::proto::Area area, const host::proto::BinaryData0Packet& chunk) {
    return host::proto::encodeBinaryData0Packet(area, chunk);
}

// Checks a reply's header: the header of a reply that carries a record, or
// the reply's error. Shorter than a header: host::proto::Error
// InvalidPacketHeader (logged); another major version: ServerProtocolIncompatible;
// an error reply: its code as host::proto::Error ClientProtocolIncompatible,
// RequestIdUnknown or DeviceNotFound, any other code ClientError
// UnknownServiceError (logged).
core::Result<host::proto::PacketHeader> checkReplyHeader(const std::uint8_t* message, std::size_t size);

// Decodes what follows a reply's header; a failure is logged with the reply's ID.
template <typename Reply>
core::Result<> decodeReplyPayload(host::proto::Payload payload, std::uint16_t requestId, Reply& reply) {
    if (auto decoded = host::proto::decodeRecord(payload, reply); !decoded) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, decoded.error(), "Failed to decode packet [Request ID: {:#x}]",
                                          requestId);
    }
    return {};
}

// The reply to a set request: the bare header when the service stored the
// setting, a SimpleData0Packet with the reason when it did not.
struct SetVerdict {
    // A host::proto::ServiceErrorCodes; Success when stored.
    std::uint16_t code = 0;
};
inline core::Result<> decodeReplyPayload(host::proto::Payload payload, std::uint16_t requestId, SetVerdict& verdict) {
    host::proto::SimpleData0Packet status{};
    if (!payload.empty()) {
        if (auto decoded = decodeReplyPayload(payload, requestId, status); !decoded) return decoded;
    }
    verdict.code = status.code;
    return {};
}

// The longest payload a reply of this record carries.
template <typename Reply>
inline constexpr std::size_t kReplySize = host::proto::kWireSize<Reply>;
template <>
inline constexpr std::size_t kReplySize<SetVerdict> = host::proto::kWireSize<host::proto::SimpleData0Packet>;

// A whole reply message into its record, or its error.
template <typename Reply>
core::Result<> parseReply(const std::uint8_t* message, std::size_t size, Reply& reply) {
    auto header = checkReplyHeader(message, size);
    if (!header) return header.error();
    return decodeReplyPayload(
        host::proto::Payload(message + host::proto::PacketHeader::kSize, size - host::proto::PacketHeader::kSize),
        header->requestId, reply);
}

// A broadcast's ID. Shorter than a header or with flags set: InvalidPacketHeader;
// another major version: ServerProtocolIncompatible, after which nothing more
// can be read from the connection. Each is logged.
core::Result<std::uint16_t> checkBroadcastHeader(const std::uint8_t* message, std::size_t size);

}  // namespace ostrivel::client
