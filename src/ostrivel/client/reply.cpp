/*
 * Checks the fixed header that starts each message from the service and turns a bad one into an
 * error code. Replies and broadcasts follow the same steps, size, then version, then flags, but a
 * reply may carry an error code behind its header, while a broadcast with any flag set is refused.
 * Payloads are left to the caller.
 */
#include "ostrivel/client/reply.h"

#include "host/proto/error.h"
#include "ostrivel/client/result.h"

namespace ostrivel::client {

using host::proto::Error;
using host::proto::ErrorReplyCode;
using host::proto::PacketHeader;

core::Result<PacketHeader> checkReplyHeader(const std::uint8_t* message, std::size_t size) {
    // parseReply subtracts the header size from the message size once this function succeeds, so a
    // shorter message must fail here or that subtraction would wrap.
    if (size < PacketHeader::kSize) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidPacketHeader, "Header too small ({:#x} < {:#x})",
                                          size, PacketHeader::kSize);
    }
    // The header, and the code of an error reply, as far as the message holds them.
    host::proto::HeaderReader reader(message, size);
    PacketHeader header;
    if (!reader(header)) return logg::logAndReturnError(LOGG_HERE, reader.error(), "error reading unicast payload");
    // Tested before the error flag, so a reply from another major version gives this error even
    // when it is an error reply, and its code is not interpreted.
    if (header.version.major != host::proto::kProtocolVersion.major) return Error::ServerProtocolIncompatible;
    // Only the error bit is tested; other flags stay in the returned header.
    if (!(header.flags & PacketHeader::kErrorFlag)) return header;

    std::uint64_t code = 0;
    // The same reader continues behind the header. An error reply that ends before its code is
    // complete fails with the reader's error.
    if (!reader(code)) return logg::logAndReturnError(LOGG_HERE, reader.error(), "error reading unicast payload");
    switch (static_cast<ErrorReplyCode>(code)) {
    case ErrorReplyCode::ClientProtocolIncompatible: return Error::ClientProtocolIncompatible;
    case ErrorReplyCode::RequestIdUnknown: return Error::RequestIdUnknown;
    case ErrorReplyCode::DeviceNotFound: return Error::DeviceNotFound;
    // The caller gets one fixed error for every unknown code, so the log line is where the raw
    // number and the request ID are kept.
    default:
        return logg::logAndReturnErrorFmt(LOGG_HERE, ClientError::UnknownServiceError,
                                          "Service error {:#x} is unknown [RequestID:{:#06x}] [ProtoVer:{}.{}.{}]",
                                          code, header.requestId, header.version.major, header.version.minor,
                                          header.version.patch);
    }
}

core::Result<std::uint16_t> checkBroadcastHeader(const std::uint8_t* message, std::size_t size) {
    if (size < PacketHeader::kSize) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidPacketHeader, "Header too small ({:#x} < {:#x})",
                                          size, PacketHeader::kSize);
    }
    // decodeHeader is not told the message's size, so the size check above has to come first.
    const PacketHeader header = host::proto::decodeHeader(message);
    if (header.version.major != host::proto::kProtocolVersion.major) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::ServerProtocolIncompatible,
                                          "Broadcast unreceivable - service major protocol is too high ({:#x} > {:#x})",
                                          header.version.major, host::proto::kProtocolVersion.major);
    }
    if (header.flags != 0) {
        return logg::logAndReturnErrorFmt(LOGG_HERE, Error::InvalidPacketHeader, "Invalid broadcast status : {:#x}",
                                          header.flags);
    }
    return header.requestId;
}

}  // namespace ostrivel::client
