#include "host/service/module_utils/utils.h"

#include <algorithm>

#include "logg/log.h"
#include "utils/crc32c.h"

namespace host::service {

using proto::ServiceErrorCodes;

namespace {

using Bytes = std::vector<std::uint8_t>;

core::Result<> replyWith(ServiceErrorCodes code, std::uint8_t* reply, std::uint32_t& replyLength) {
    return proto::encodeSimpleData0Packet(code, reply, replyLength);
}

void setComplete(const BinaryTransfer& transfer, bool value) {
    if (transfer.complete) transfer.complete->store(value);
}

}  // namespace

core::Result<> receiveTransferHeader(BinaryTransfer& transfer, proto::Payload request, std::uint8_t* reply,
                                     std::uint32_t& replyLength) {
    proto::BinaryDataHeader0Packet header;
    if (auto decoded = proto::decodeBinaryDataHeader0Packet(request, header); !decoded) {
        return logg::logAndReturnError(LOGG_HERE, decoded.error(), "Failed to decode packet");
    }
    if (header.totalSize > kMaxTransferSize) {
        logg::logInfo("Requested transfer exceeds maximum size : {} > {}", header.totalSize, kMaxTransferSize);
        return replyWith(ServiceErrorCodes::Overflow, reply, replyLength);
    }
    // A new header starts a new upload. Keeping the earlier bytes and complete
    // flag would let a header of the same size but another CRC pass for a
    // finished upload of the old image.
    transfer.header = header;
    transfer.buffer.clear();
    setComplete(transfer, false);
    return replyWith(ServiceErrorCodes::Success, reply, replyLength);
}

core::Result<> receiveTransferData(BinaryTransfer& transfer, proto::Payload request, std::uint8_t* reply,
                                   std::uint32_t& replyLength) {
    proto::BinaryData0Packet chunk;
    if (auto decoded = proto::decodeBinaryData0Packet(request, chunk); !decoded) {
        return logg::logAndReturnError(LOGG_HERE, decoded.error(), "Failed to decode packet");
    }
    if (!transfer.header) {
        logg::logError("Received data before header");
        return replyWith(ServiceErrorCodes::BinaryHeaderMissing, reply, replyLength);
    }
    const proto::BinaryDataHeader0Packet& header = *transfer.header;
    auto& buffer = transfer.buffer;

    if (chunk.flags & proto::BinaryData0Packet::FlagFirstPacket) {
        // Memory follows the bytes that came, not the size a header declared:
        // a header and one byte must not hold the whole limit.
        Bytes().swap(buffer);
        setComplete(transfer, false);
    } else if (buffer.empty()) {
        logg::logError("First packet is missing first packet flag.");
        return replyWith(ServiceErrorCodes::InvalidFlags, reply, replyLength);
    }

    const std::uint64_t remaining = header.totalSize > buffer.size() ? header.totalSize - buffer.size() : 0;
    const std::uint64_t length = chunk.data.size();
    if (length > remaining) {
        logg::logError("Data in packet exceeds expected remaining data. {} > {}", length, remaining);
        return replyWith(ServiceErrorCodes::Overflow, reply, replyLength);
    }
    if (buffer.capacity() < buffer.size() + length) {
        // Doubling, but never past the declared size: the last chunk fills it exactly.
        buffer.reserve(std::min<std::uint64_t>(std::max<std::uint64_t>(2 * buffer.capacity(), buffer.size() + length),
                                               header.totalSize));
    }
    buffer.insert(buffer.end(), chunk.data.begin(), chunk.data.end());

    if (chunk.flags & proto::BinaryData0Packet::FlagLastPacket) {
        if (length != remaining) {
            logg::logError("FlagLastPacket set, but transfer is incomplete : {} bytes missing", remaining - length);
            return replyWith(ServiceErrorCodes::InvalidFlags, reply, replyLength);
        }
        std::uint32_t crc = 0;
        utils::crc32c(crc, buffer.data(), buffer.size());
        if (crc != header.crc) {
            logg::logError("CRC failure on last packet {:#10x} != {:#10x}", crc, header.crc);
            return replyWith(ServiceErrorCodes::CrcMismatch, reply, replyLength);
        }
        setComplete(transfer, true);
        return replyWith(ServiceErrorCodes::Success, reply, replyLength);
    }
    if (length == remaining) {
        logg::logWarning("FlagLastPacket not set, but transfer is complete");
        return replyWith(ServiceErrorCodes::InvalidFlags, reply, replyLength);
    }
    return replyWith(ServiceErrorCodes::Success, reply, replyLength);
}

}  // namespace host::service
