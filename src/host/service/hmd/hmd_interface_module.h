#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hmd/client/usb_hmd_interface.h"
#include "host/proto/proto.h"
#include "host/service/module.h"

namespace host::service {

// One granted HMD lock or one reservation: the client that made it and its
// whole request, kept as it was sent (the lock query returns it).
struct HmdLockEntry {
    ClientInfo owner;
    proto::HmdLockRequest0Packet request;
};

// The service module that owns the HMD interface of every pair of running
// glasses. While no application uses the glasses the service holds their HMD
// interface open; a client that locks it gets the device's descriptor and the
// service lets go of the interface until the holder unlocks or leaves. A client
// asking while the interface is not open gets a reservation: the first right
// to the glasses once the interface is back. A connection gets at most
// ClientLimits::unknownSerialsPerConnection reservations of glasses that never
// arrived since the start; past them the lock's status is 9 (overflow).
class HmdInterfaceModule final : public ServiceModule {
public:
    struct Options {
        // An interface that failed to open is tried again after this.
        std::chrono::milliseconds reopenDelay{200};
    };

    HmdInterfaceModule() : HmdInterfaceModule(Options{}) {}
    explicit HmdInterfaceModule(Options options) : options_(options) {}
    ~HmdInterfaceModule() override;
    HmdInterfaceModule(const HmdInterfaceModule&) = delete;
    HmdInterfaceModule& operator=(const HmdInterfaceModule&) = delete;

    std::string name() const override { return "HmdInterfaceModule"; }
    std::vector<std::uint16_t> requestIds() const override;
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override;
    core::Result<> initialSettings(utils::persistent_storage::PersistentStorage& storage) override;
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo& client, const ClientEvent& event) override;
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

private:
    core::Result<> lockInterface(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> reserveInterface(const ClientInfo& client, const proto::HmdLockRequest0Packet& request,
                                    OutBuffer& reply, const std::string& serial);
    core::Result<> unlockInterface(const ClientInfo& client, InBuffer request, OutBuffer& reply);
    core::Result<> queryLock(InBuffer request, OutBuffer& reply);
    void releaseClient(const ClientInfo& client);
    void wakeWorker();
    void workerLoop();
    core::Result<> syncHmdInterfaces(const std::set<std::string>& present);

    const Options options_;

    ClientLimits limits_;
    // Serials of the running glasses plugged in, and of all that arrived
    // since the start: under workerMutex_.
    std::set<std::string> presentHmds_;
    std::set<std::string> connectedSince_;

    // The interface, lock and reservation tables: under stateMutex_. A serial
    // is never in interfaces_ and locks_ at once: a lock lends the interface.
    std::mutex stateMutex_;
    std::map<std::string, std::unique_ptr<hmd::client::UsbHmdInterface>> interfaces_;
    std::map<std::string, HmdLockEntry> locks_;
    std::map<std::string, HmdLockEntry> reservations_;

    // stateMutex_ is taken before workerMutex_, never the other way round.
    std::mutex workerMutex_;
    std::condition_variable workerCv_;
    std::atomic<bool> devicesChanged_{false};
    ModuleContext moduleContext_;
    std::thread worker_;
    std::atomic<bool> stopRequested_{false};
};

std::shared_ptr<HmdInterfaceModule> makeHmdInterfaceModule();

}  // namespace host::service
