#pragma once

#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/module.h"
#include "utils/persistent_storage/persistent_storage.h"

namespace host::service {

// Clients' read and write access to the settings store. Every set request is
// announced to the broadcast clients as it was received. The keys the service
// itself reads are the service's and may take the store's whole room: its
// options, and the accessibility flags of wands of glasses that came since the
// start, in the form the service reads (the glasses' serial as they gave it, a
// session ID in lower-case hexadecimal), kServiceKeysPerGlasses per pair of
// glasses. Any other key is its writer's (the client's local user) and takes
// that user's share of what the service's reserve leaves. A set that stores
// nothing is answered with a SimpleData0Packet saying why (9: the store or the
// user's share is full for it, 16: an invalid type, 4: the store failed); a
// stored one with the bare header as before, so that a client reading no
// payload reads both alike.
class SettingsModule final : public ServiceModule {
public:
    // Changes wait here while no broadcast client listens; beyond this many the
    // oldest are dropped.
    static constexpr std::size_t kMaxQueuedChanges = 256;
    // Accessibility keys counted as the service's per pair of glasses: twice
    // the wands glasses list at once, for wands paired anew.
    static constexpr std::size_t kServiceKeysPerGlasses = 2 * proto::kMaxWands;

    std::string name() const override { return "Settings"; }
    std::vector<std::uint16_t> requestIds() const override { return {proto::kSettingSet, proto::kGetSetting}; }
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override { return {}; }
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo&, const ClientEvent&) override {}
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

private:
    core::Result<> get(InBuffer request, OutBuffer& reply);
    core::Result<> set(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    // Stores a value for its writer: as the service's when the key is one of its own.
    template <typename Value>
    core::Result<> store(std::string_view key, const Value& value, utils::persistent_storage::Owner writer);
    // For an accessibility key in the form the service reads, of glasses
    // that came: the key up to its session ID, the glasses' keys' prefix.
    std::optional<std::string> accessibilityPrefixOf(std::string_view key) const;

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
    // Serials of the glasses that arrived since the start.
    mutable std::mutex serialsLock_;
    std::set<std::string, std::less<>> connectedSince_;
    // Held from counting the service's accessibility keys of glasses to the write.
    std::mutex accessibilityLock_;
};

std::shared_ptr<SettingsModule> makeSettingsModule();

}  // namespace host::service
