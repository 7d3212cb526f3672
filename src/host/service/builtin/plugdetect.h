#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/module.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {

// Keeps the list of the system's devices that are present, answers
// getConnectedDevices with it and broadcasts it after every change. While
// glasses reboot from their bootloader into their firmware it lists a
// placeholder for them, and tells every module about it as a device event.
class PlugDetectModule final : public ServiceModule {
public:
    std::string name() const override { return "PlugDetect"; }
    std::vector<std::uint16_t> requestIds() const override { return {proto::kGetConnectedDevices}; }
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override { return {}; }
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo&, const ClientEvent&) override {}
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

    static usb::UsbDeviceId placeholderFor(const std::string& serial);

private:
    core::Result<> writeList(OutBuffer& out);
    void rebuildList();

    ModuleContext context_;
    // Guards known_: device events come from the notification thread and, at
    // start-up, from the service main thread. Never held across a re-dispatch,
    // which comes back into this module on the same thread.
    std::mutex knownLock_;
    std::set<usb::UsbDeviceId> known_;
    std::mutex listLock_;
    std::vector<proto::ConnectedDevice> connected_;
};

std::shared_ptr<PlugDetectModule> makePlugDetectModule();

}  // namespace host::service
