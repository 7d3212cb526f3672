#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/service/module.h"

namespace host::service {

// Gives the vision processor its firmware: while a Movidius boot ROM is
// plugged in, the worker pushes the built-in image to the first one listed,
// again about every 700 ms, until the last boot ROM has left the bus (each
// leaves once it has its image). Serves no requests, sends no broadcasts.
class MovidiusModule final : public ServiceModule {
public:
    struct Timing {
        // After a push the device is given this long to leave before the interface closes.
        std::chrono::milliseconds afterPush{200};
        // Between two passes.
        std::chrono::milliseconds betweenPasses{500};
    };

    MovidiusModule();
    // The image is the built-in one unless a test gives another.
    explicit MovidiusModule(Timing timing, std::span<const std::uint8_t> image = {});
    ~MovidiusModule() override;

    std::string name() const override { return "MovidiusModule"; }
    std::vector<std::uint16_t> requestIds() const override { return {}; }
    core::Result<> init(const ModuleContext& context) override;
    core::Result<> terminate() override;
    core::Result<std::uint16_t> getBroadcast(OutBuffer& out) override;
    core::Result<> handleRequest(const ClientInfo& client, const proto::ProtocolVersion& version, std::uint8_t flags,
                                 std::uint16_t requestId, InBuffer request, OutBuffer& reply) override;
    void onClientEvent(const ClientInfo&, const ClientEvent&) override {}
    void onDeviceEvent(const usb::UsbDeviceId& device, const DeviceEvent& event) override;

private:
    void workerLoop();
    void pushOnce();
    // Sleeps until the deadline or a stop; false on a stop.
    bool pauseUntil(std::chrono::steady_clock::time_point deadline);

    Timing timing_;
    std::span<const std::uint8_t> image_;
    std::shared_ptr<usb::Transport> transport_;

    std::mutex workerMutex_;
    std::condition_variable workerCv_;
    std::atomic<bool> pushPending_{false};
    std::thread worker_;
    std::atomic<bool> stopRequested_{false};
    // Bus paths of the boot ROMs plugged in, under workerMutex_: device events
    // come from the notification thread and, at start-up, from the service's
    // main thread. Keyed by path because boot ROMs have no serial; two of them
    // are two entries.
    std::set<std::string> bootRoms_;
};

std::shared_ptr<MovidiusModule> makeMovidiusModule();

}  // namespace host::service
