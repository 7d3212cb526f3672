#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/result.h"
#include "host/proto/proto.h"

// Reception of chunked uploads (an upload header, then chunks marked first and
// last), shared by the modules that take firmware images from clients.
namespace host::service {

using host::proto::kMaxTransferSize;

// One upload as its module keeps it between requests. The module that owns it
// makes sure one thread at a time uses it.
struct BinaryTransfer {
    // The accepted header of the current upload; absent until one is accepted.
    std::optional<proto::BinaryDataHeader0Packet> header;
    // The bytes received so far.
    std::vector<std::uint8_t> buffer;
    // When given: cleared when an upload starts, set when its last chunk
    // completes it with the right CRC. Atomic because a module may read it from
    // another client's thread before it uses the upload.
    std::atomic<bool>* complete = nullptr;
};

// Both operations take the request payload and the reply area (reply points to
// its bytes, replyLength holds its capacity on entry), write a SimpleData0Packet
// with the reply code and return that encoder's result. A payload that does not
// decode is not answered: its error is returned.

// An upload header within the limit is stored in place of any earlier one and
// restarts the upload (empty buffer, complete flag cleared): reply 0. One above
// the limit leaves the transfer as it was: reply 9.
core::Result<> receiveTransferHeader(BinaryTransfer& transfer, proto::Payload request, std::uint8_t* reply,
                                     std::uint32_t& replyLength);

// One chunk: replies 0 (taken), 6 (no header yet), 8 (complete but the CRC-32C
// differs), 9 (more than the header declared) or 10 (flags that do not fit).
core::Result<> receiveTransferData(BinaryTransfer& transfer, proto::Payload request, std::uint8_t* reply,
                                   std::uint32_t& replyLength);

}  // namespace host::service
