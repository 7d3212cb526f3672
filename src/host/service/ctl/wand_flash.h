#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result.h"
#include "host/service/module.h"
#include "host/service/module_utils/utils.h"

namespace host::service {

// Each client's wand-firmware upload. Only the client that uploaded an image
// can flash it, and the upload goes with the client's connection: no other
// client can put its image in place of the one the lock holder sent.
class WandUploads {
public:
    // The two upload requests of the client, answered as the upload helper does.
    core::Result<> receiveHeader(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> receiveData(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    // The client's complete upload, moved out so that it is flashed at most
    // once; an error (logged) when there is none.
    core::Result<std::vector<std::uint8_t>> take(const ClientInfo& client);
    // The client has gone: its upload with it.
    void release(const ClientInfo& client);
    // The memory budget later uploads take their declared size from.
    void setBudget(std::shared_ptr<UploadBudget> budget);

private:
    struct Upload {
        Upload() { transfer.complete = &complete; }
        Upload(const Upload&) = delete;
        Upload& operator=(const Upload&) = delete;
        BinaryTransfer transfer;
        std::atomic<bool> complete{false};
    };
    std::shared_ptr<Upload> uploadOf(const ClientInfo& client);

    // Guards the table only: an upload is used by its client's connection
    // thread alone, one request at a time.
    std::mutex mutex_;
    std::map<ClientInfo, std::shared_ptr<Upload>> uploads_;
    std::shared_ptr<UploadBudget> budget_;
};

// A copy of the wand firmware built into the service.
core::Result<std::vector<std::uint8_t>> readBuiltinWandFirmware();

}  // namespace host::service
