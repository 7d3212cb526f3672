#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/module.h"

namespace host::service {

// Clients' read and write access to the settings store. Every set request is
// announced to the broadcast clients as it was received. The keys the service
// itself reads (its options and the accessibility flags of wands of glasses
// that came since the start) may take the store's whole room; any other key
// only what the service's reserve leaves. A set that stores nothing is
// answered with a SimpleData0Packet saying why (9: the store is full for it,
// 16: an invalid type, 4: the store failed); a stored one with the bare header
// as before, so that a client reading no payload reads both alike.
class SettingsModule final : public ServiceModule {
public:
    // Changes wait here while no broadcast client listens; beyond this many the
    // oldest are dropped.
    static constexpr std::size_t kMaxQueuedChanges = 256;

    std::string name() const override { return "Settings"; }
    std::vector<std::uint16_t> requestIds() const override { return {proto::kSettingSet, proto::kGetSetting}; }
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override { return {}; }
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo&, const ClientEvent&) override {}
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

    // Whether the key is one the service itself reads.
    bool isServiceKey(std::string_view key) const;

private:
    core::Result<> get(InBuffer request, OutBuffer& reply);
    core::Result<> set(InBuffer request, OutBuffer& reply);

    ModuleContext context_;
    std::mutex queueLock_;
    // The queued changes, oldest first from changesHead_: a ring of
    // kMaxQueuedChanges packets allocated once, so that queueing a change
    // allocates nothing under the lock.
    std::vector<proto::Setting0Packet> changes_ = std::vector<proto::Setting0Packet>(kMaxQueuedChanges);
    std::size_t changesHead_ = 0;
    std::size_t changesCount_ = 0;
    // Changes dropped since the queue last had room; under the queue lock.
    std::size_t droppedChanges_ = 0;
    std::shared_ptr<utils::persistent_storage::PersistentStorage> store_;
    // Serials (lower case) of the glasses that arrived since the start.
    mutable std::mutex serialsLock_;
    std::set<std::string, std::less<>> connectedSince_;
};

std::shared_ptr<SettingsModule> makeSettingsModule();

}  // namespace host::service
