/*
 * Receives an upload request by request: a header fixes the expected size and CRC, chunks then
 * append to one buffer, and a last chunk that fills it with the right CRC raises the complete
 * flag. Chunks are refused until a header has been accepted, which also needs a reservation when
 * the transfer has a budget. Many transfers can share one UploadBudget, whose mutex guards its
 * counts, while the transfer itself is handled without a lock. A refusal is still a normal reply
 * to the client; only an undecodable payload or a failed reply encoding comes back as an error.
 */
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

std::shared_ptr<UploadBudget> UploadBudget::create(std::uint64_t perUser, std::uint64_t total) {
    std::shared_ptr<UploadBudget> budget(new UploadBudget(perUser, total));
    // Weak, because a strong reference to itself would keep the budget alive for good; reserve()
    // turns it into the strong one each Reservation holds.
    budget->self_ = budget;
    return budget;
}

std::unique_ptr<UploadBudget::Reservation> UploadBudget::reserve(std::int64_t user, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    std::uint64_t& mine = byUser_[user];
    // Comparing with what is left cannot wrap, as neither count ever passes its limit, whereas
    // adding a huge size to a count could. With 60 of 100 held, 41 fails against 40 and 40 passes.
    if (bytes > total_ - reserved_ || bytes > perUser_ - mine) {
        // The lookup above created an entry for a new user, so a refusal removes it again and the
        // map does not grow with refused users.
        if (mine == 0) byUser_.erase(user);
        return nullptr;
    }
    mine += bytes;
    reserved_ += bytes;
    return std::unique_ptr<Reservation>(new Reservation(self_.lock(), user, bytes));
}

void UploadBudget::giveBack(std::int64_t user, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    if (const auto at = byUser_.find(user); at != byUser_.end() && (at->second -= bytes) == 0) byUser_.erase(at);
}

std::uint64_t UploadBudget::reserved() const {
    std::lock_guard lock(mutex_);
    return reserved_;
}

std::uint64_t UploadBudget::reservedBy(std::int64_t user) const {
    std::lock_guard lock(mutex_);
    const auto at = byUser_.find(user);
    return at == byUser_.end() ? 0 : at->second;
}

UploadBudget::Reservation::~Reservation() {
    // budget_ is released only after this body, so even the last reference keeps the mutex alive
    // until giveBack() has unlocked it. That call takes the mutex, so a Reservation must not be
    // destroyed with it held.
    if (budget_) budget_->giveBack(user_, bytes_);
}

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
    transfer.header.reset();
    // Swapping with an empty vector frees the storage, which clear() would keep, so the memory is
    // gone before its reservation is given back below.
    Bytes().swap(transfer.buffer);
    setComplete(transfer, false);
    transfer.reservation.reset();
    if (transfer.budget) {
        transfer.reservation = transfer.budget->reserve(transfer.user, header.totalSize);
        if (!transfer.reservation) {
            logg::logWarning("Upload of {} bytes refused: the uploads of user {} or of all users would pass their memory budget",
                             header.totalSize, transfer.user);
            return replyWith(ServiceErrorCodes::Unavailable, reply, replyLength);
        }
    }
    // Set only once the reservation stands: after a refusal the header stays absent and chunks are
    // answered with BinaryHeaderMissing.
    transfer.header = header;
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

    // The header survives a restart, so the same image can be sent again from its first chunk
    // without a new header.
    if (chunk.flags & proto::BinaryData0Packet::FlagFirstPacket) {
        Bytes().swap(buffer);
        setComplete(transfer, false);
    } else if (buffer.empty()) {
        logg::logError("First packet is missing first packet flag.");
        return replyWith(ServiceErrorCodes::InvalidFlags, reply, replyLength);
    }

    // With 10 bytes declared and 4 held, 6 remain: a chunk of 7 is refused before anything is
    // appended, so the upload can go on.
    const std::uint64_t remaining = header.totalSize > buffer.size() ? header.totalSize - buffer.size() : 0;
    const std::uint64_t length = chunk.data.size();
    if (length > remaining) {
        logg::logError("Data in packet exceeds expected remaining data. {} > {}", length, remaining);
        return replyWith(ServiceErrorCodes::Overflow, reply, replyLength);
    }
    // The declared size at once, which the budget has counted since the
    // header: an upload that grew by doubling would copy itself and hold up to
    // twice its size, and the pages of the one allocation become resident
    // only as the bytes arrive.
    if (buffer.capacity() < header.totalSize) buffer.reserve(header.totalSize);
    buffer.insert(buffer.end(), chunk.data.begin(), chunk.data.end());

    if (chunk.flags & proto::BinaryData0Packet::FlagLastPacket) {
        // The chunk's bytes are already in the buffer here and stay there despite the refusal, as
        // they do after a CRC mismatch.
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
    // The bytes are kept but complete stays false; an empty chunk carrying the last flag can still
    // trigger the CRC check.
    if (length == remaining) {
        logg::logWarning("FlagLastPacket not set, but transfer is complete");
        return replyWith(ServiceErrorCodes::InvalidFlags, reply, replyLength);
    }
    return replyWith(ServiceErrorCodes::Success, reply, replyLength);
}

}  // namespace host::service
