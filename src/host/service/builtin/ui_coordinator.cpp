/*
 * Keeps the latest show or hide request in one atomic value until a broadcast collects it.
 * handleRequest stores the value and asks for a broadcast, and getBroadcast turns it into a
 * message without payload.
 */
#include "host/service/builtin/ui_coordinator.h"

#include "host/service/error.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service {

std::shared_ptr<UiCoordinatorModule> makeUiCoordinatorModule() { return std::make_shared<UiCoordinatorModule>(); }

core::Result<> UiCoordinatorModule::init(const ModuleContext& context) {
    context_ = context;
    return {};
}

core::Result<> UiCoordinatorModule::initialSettings(utils::persistent_storage::PersistentStorage& store) {
    // Bit 0: the tray notifier shows its icon at start-up.
    return store.set("ui.notifier.flags", std::uint64_t{1}, utils::persistent_storage::WriteMode::Deferred);
}

core::Result<> UiCoordinatorModule::handleRequest(const ClientInfo&, const proto::ProtocolVersion&, std::uint8_t,
                                                  std::uint16_t requestId, InBuffer, OutBuffer&) {
    if (requestId == proto::kRequestShowUi || requestId == proto::kRequestHideUi) {
        // Stored before the broadcast is requested, so that getBroadcast finds it.
        pending_.store(requestId == proto::kRequestShowUi ? Show : Hide);
        context_.requestBroadcast();
    }
    return Error::ModuleDeclinedToOutput;
}

core::Result<std::uint16_t> UiCoordinatorModule::getBroadcast(OutBuffer& out) {
    // Reads and clears in one step, so a request goes out once. A show followed by a hide before
    // the broadcast sends only the hide.
    switch (pending_.exchange(None)) {
    case Show: out.length = 0; return proto::kShowUi;
    case Hide: out.length = 0; return proto::kHideUi;
    default: return Error::ModuleDeclinedToOutput;
    }
}

}  // namespace host::service
