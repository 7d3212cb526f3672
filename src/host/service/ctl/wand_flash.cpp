// Wand firmware: the clients' uploads and the flash of a wand through its glasses.
#include "host/service/ctl/wand_flash.h"

#include "hmd/firmware/images.h"
#include "host/service/ctl/ctl_module.h"
#include "host/service/error.h"
#include "logg/log.h"

namespace host::service {

using proto::ServiceErrorCodes;

// Finds the client's upload or makes it on its first request. The caller gets a shared pointer, so
// an upload stays alive while it is in use even if its table entry is erased meanwhile.
std::shared_ptr<WandUploads::Upload> WandUploads::uploadOf(const ClientInfo& client) {
    std::lock_guard lock(mutex_);
    // For a new client this inserts a null pointer, which is filled before the mutex is released;
    // no other thread sees the empty entry.
    auto& upload = uploads_[client];
    if (!upload) {
        upload = std::make_shared<Upload>();
        // The budget is fixed when the upload is made. A later setBudget reaches new entries only,
        // not those already in the table.
        upload->transfer.budget = budget_;
        upload->transfer.user = client.userId;
    }
    return upload;
}

void WandUploads::setBudget(std::shared_ptr<UploadBudget> budget) {
    std::lock_guard lock(mutex_);
    budget_ = std::move(budget);
}

// The mutex is held only for the lookup inside uploadOf. The transfer itself runs without it, so
// one client's upload does not hold up another's.
core::Result<> WandUploads::receiveHeader(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    return receiveTransferHeader(uploadOf(client)->transfer, {request.data, request.size}, reply.data, reply.length);
}

core::Result<> WandUploads::receiveData(const ClientInfo& client, InBuffer request, OutBuffer& reply) {
    return receiveTransferData(uploadOf(client)->transfer, {request.data, request.size}, reply.data, reply.length);
}

// Works on the upload outside the mutex, relying on a client's requests coming one at a time.
core::Result<std::vector<std::uint8_t>> WandUploads::take(const ClientInfo& client) {
    std::shared_ptr<Upload> upload;
    {
        std::lock_guard lock(mutex_);
        // Looks up with find, not through uploadOf, so that a client that never uploaded gets no
        // entry from asking.
        if (const auto at = uploads_.find(client); at != uploads_.end()) upload = at->second;
    }
    if (!upload || !upload->transfer.header)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Binary wand flash requested without data header");
    auto& transfer = upload->transfer;
    // An empty image would flash nothing and still be reported as flashed.
    if (!upload->complete.load() || transfer.buffer.empty() || transfer.buffer.size() != transfer.header->totalSize)
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                       "Binary wand flash requested with invalid data");
    std::vector<std::uint8_t> image;
    // The swap moves the image out without copying and leaves the buffer empty. The header stays,
    // so a second take without a new upload passes the header check and fails at the completeness
    // check.
    image.swap(transfer.buffer);
    upload->complete.store(false);
    return image;
}

void WandUploads::release(const ClientInfo& client) {
    std::shared_ptr<Upload> gone;
    {
        std::lock_guard lock(mutex_);
        if (const auto at = uploads_.find(client); at != uploads_.end()) {
            // Only the pointer is moved under the mutex. The upload is freed by whoever drops the
            // last reference.
            gone = std::move(at->second);
            uploads_.erase(at);
        }
    }
    // Up to the whole upload limit: freed outside the table's mutex.
    gone.reset();
}

// Returns a copy so that the flash can treat both sources alike, as a vector of its own.
core::Result<std::vector<std::uint8_t>> readBuiltinWandFirmware() {
    const auto image = hmd::firmware::wandImage();
    if (image.empty())
        return logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::no_such_file_or_directory),
                                       "The built-in wand firmware is missing");
    return std::vector<std::uint8_t>(image.begin(), image.end());
}

// Undecodable requests and unknown glasses come back as errors without a reply. From the lock
// check on, each outcome is answered with a code in the reply, and the detailed cause goes to the
// log only.
core::Result<> CtlInterfaceModule::flashWand(const ClientInfo& client, InBuffer request, OutBuffer& out) {
    const auto reply = [&](ServiceErrorCodes code) { return proto::encodeSimpleData0Packet(code, out.data, out.length); };
    proto::WandFlash0Packet packet;
    if (auto decoded = proto::decodeWandFlash0Packet({request.data, request.size}, packet); !decoded)
        return decoded.error();
    const std::string serial = proto::getText(packet.serial).str();
    auto ctl = ctlInterface(serial);
    if (!ctl) return Error::DeviceNotFound;
    // Refused before the upload is looked at: a caller without the lock leaves it as it was.
    if (!holdsCtlLock(client, serial)) return reply(ServiceErrorCodes::InterfaceNotLocked);

    std::vector<std::uint8_t> image;
    // Only bit 0 chooses the source: 1 and 3 take the upload, 0 and 2 the built-in image.
    if (packet.useUploadedBinary & 1) {
        // This uses the upload up. If a later step fails, such as an unknown mapped id, the client
        // has to upload again before another try.
        auto taken = wandUploads_.take(client);
        if (!taken) return reply(ServiceErrorCodes::InvalidState);
        image = std::move(*taken);
    } else {
        auto builtin = readBuiltinWandFirmware();
        if (!builtin) {
            (void)logg::logAndReturnError(LOGG_HERE, builtin, "Failed to read latest firmware");
            return reply(ServiceErrorCodes::FileIoError);
        }
        image = std::move(*builtin);
    }

    std::optional<std::uint32_t> sessionId;
    {
        // The id is copied out under the mutex, which is released before the handle lookup and the
        // flash. The index operator makes an empty table for a serial that has none, and the
        // search then finds nothing.
        std::lock_guard lock(moduleDataMutex_);
        const auto& sessions = mappedIdTables_[serial].sessions();
        if (const auto at = sessions.find(packet.mappedId); at != sessions.end()) sessionId = at->second;
    }
    if (!sessionId) {
        const auto unknown = logg::logAndReturnError(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                                     "Unknown mapped value");
        (void)logg::logAndReturnError(LOGG_HERE, unknown, "Failed to map sessionId");
        return reply(ServiceErrorCodes::Unavailable);
    }
    // The client names the wand by its mapped id, which leads to a session id and from there to
    // the handle that the flash needs.
    auto handle = handleForSessionId(serial, *sessionId);
    if (!handle) {
        (void)logg::logAndReturnError(LOGG_HERE, handle, "Failed to map handle");
        return reply(ServiceErrorCodes::Unavailable);
    }
    logg::logDebug("Writing wand firmware: {} bytes", image.size());
    if (auto sent = ctl->sendWandFirmware(*handle, image.data(), image.size()); !sent) {
        (void)logg::logAndReturnError(LOGG_HERE, sent, "Failed to send wand firmware");
        return reply(ServiceErrorCodes::FailedToFlash);
    }
    return reply(ServiceErrorCodes::Success);
}

}  // namespace host::service
