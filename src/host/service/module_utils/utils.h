#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/result.h"
#include "host/proto/proto.h"

// Reception of chunked uploads (an upload header, then chunks marked first and
// last), shared by the modules that take firmware images from clients.
namespace host::service {

using host::proto::kMaxTransferSize;

// The memory the clients' uploads may take, all of them together and each
// local user's together: a header reserves the size it declares before any of
// its bytes arrive, so that one user's uploads cannot take the memory another
// user's upload, or the service, needs. Any thread may use it.
class UploadBudget {
public:
    // Held by an upload for the size its header declared; gives it back when destroyed.
    class Reservation {
    public:
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation();

    private:
        friend class UploadBudget;
        Reservation(std::shared_ptr<UploadBudget> budget, std::int64_t user, std::uint64_t bytes)
            : budget_(std::move(budget)), user_(user), bytes_(bytes) {}
        std::shared_ptr<UploadBudget> budget_;
        std::int64_t user_;
        std::uint64_t bytes_;
    };

    static std::shared_ptr<UploadBudget> create(std::uint64_t perUser, std::uint64_t total);

    // Null when the user's share or the total would be passed.
    std::unique_ptr<Reservation> reserve(std::int64_t user, std::uint64_t bytes);
    std::uint64_t reserved() const;
    std::uint64_t reservedBy(std::int64_t user) const;

private:
    UploadBudget(std::uint64_t perUser, std::uint64_t total) : perUser_(perUser), total_(total) {}
    void giveBack(std::int64_t user, std::uint64_t bytes);

    std::weak_ptr<UploadBudget> self_;
    const std::uint64_t perUser_;
    const std::uint64_t total_;
    mutable std::mutex mutex_;
    std::uint64_t reserved_ = 0;
    std::map<std::int64_t, std::uint64_t> byUser_;
};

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
    // The budget that the current upload's declared size is taken from, and
    // whose user; none: only the upload limit bounds it.
    std::shared_ptr<UploadBudget> budget;
    std::int64_t user = -1;
    std::unique_ptr<UploadBudget::Reservation> reservation;
};

// Both operations take the request payload and the reply area (reply points to
// its bytes, replyLength holds its capacity on entry), write a SimpleData0Packet
// with the reply code and return that encoder's result. A payload that does not
// decode is not answered: its error is returned.

// An upload header within the limit is stored in place of any earlier one and
// restarts the upload (empty buffer, complete flag cleared): reply 0. One above
// the limit leaves the transfer as it was: reply 9. One whose declared size the
// budget cannot take (the earlier upload given back first) ends the earlier
// upload and is refused: reply 3 (unavailable).
core::Result<> receiveTransferHeader(BinaryTransfer& transfer, proto::Payload request, std::uint8_t* reply,
                                     std::uint32_t& replyLength);

// One chunk: replies 0 (taken), 6 (no header yet), 8 (complete but the CRC-32C
// differs), 9 (more than the header declared) or 10 (flags that do not fit).
core::Result<> receiveTransferData(BinaryTransfer& transfer, proto::Payload request, std::uint8_t* reply,
                                   std::uint32_t& replyLength);

}  // namespace host::service
