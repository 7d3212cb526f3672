/*
 * Declares a module that holds at most one pending window request, passed from the request handler
 * to the broadcast through an atomic instead of a lock. Device and client events don't affect it.
 */
#pragma once

#include <atomic>

#include "host/proto/request_ids.h"
#include "host/service/module.h"

namespace host::service {

// Relays a client's request to show or hide the control application's window
// to every broadcast client; only the latest request counts.
class UiCoordinatorModule final : public ServiceModule {
public:
    std::string name() const override { return "UiCoordinatorModule"; }
    // Covers the two requests clients send and the two messages broadcast in answer; a request
    // under either of the latter is declined without effect.
    std::vector<std::uint16_t> requestIds() const override {
        return {proto::kRequestShowUi, proto::kRequestHideUi, proto::kShowUi, proto::kHideUi};
    }
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override { return {}; }
    core::Result<> initialSettings(utils::persistent_storage::PersistentStorage& store) override;
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo&, const ClientEvent&) override {}
    void onDeviceEvent(const usb::UsbDeviceId&, const DeviceEvent&) override {}

private:
    // None means nothing is waiting, and getBroadcast puts it back whenever it takes a request.
    enum Pending : std::uint32_t { None = 0, Show = 1, Hide = 2 };
    std::atomic<std::uint32_t> pending_{None};
    ModuleContext context_;
};

std::shared_ptr<UiCoordinatorModule> makeUiCoordinatorModule();

}  // namespace host::service
