#pragma once

// Test equipment: the service's core in this process, run as the service
// entry runs it, on the simulated devices of a world description; the test
// reaches the world's glasses and their true wand motion directly.
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/linux/service/devices.h"
#include "host/linux/service/service_runner.h"
#include "host/service/module_list.h"
#include "host/service/service_core.h"
#include "sim/usb/bus.h"
#include "sim/world/world_glasses.h"

namespace host::service::test {

class WorldCore {
public:
    static constexpr const char* kUnicast = "QuorvaneWorldUnicast";
    static constexpr const char* kBroadcast = "QuorvaneWorldBroadcast";

    // The transport is the one the service entry makes for QUORVANE_USB_SIM =
    // world; the core serves kUnicast and kBroadcast with the given modules.
    WorldCore(const std::string& world, std::function<void(ModuleList&)> makeModules) {
        ::setenv("QUORVANE_USB", "sim", 1);
        ::setenv("QUORVANE_USB_SIM", world.c_str(), 1);
        auto usb = makeUsbAccess(UsbEnvironment::fromProcess());
        ::unsetenv("QUORVANE_USB");
        ::unsetenv("QUORVANE_USB_SIM");
        if (!usb) return;
        usb_ = std::make_unique<UsbAccess>(std::move(*usb));
        bus_ = std::dynamic_pointer_cast<sim::usb::SimBus>(usb_->transport);
        ServiceCore::Options options;
        options.usbTransport = usb_->transport;
        options.unicastPipe = kUnicast;
        options.broadcastPipe = kBroadcast;
        options.makeModules = std::move(makeModules);
        core_ = std::make_unique<ServiceCore>(options);
        mainOptions_.core = core_.get();
        mainOptions_.pollInterval = std::chrono::milliseconds(20);
        mainOptions_.makeMonitor = [this]() -> core::Result<std::unique_ptr<DeviceMonitor>> {
            return std::move(usb_->monitor);
        };
        runner_ = std::jthread([this] { (void)serviceMain(control_, mainOptions_); });
    }
    // Stops the core; the runner's join waits for it.
    ~WorldCore() {
        if (runner_.joinable()) onStopControl(control_);
    }
    WorldCore(const WorldCore&) = delete;
    WorldCore& operator=(const WorldCore&) = delete;

    bool ok() const { return bus_ != nullptr; }
    ::usb::Transport& transport() { return *usb_->transport; }
    sim::usb::SimBus& bus() { return *bus_; }
    // The world's running glasses on the bus, null while none are.
    std::shared_ptr<sim::world::WorldGlasses> glasses() const {
        for (const auto& d : bus_->devices())
            if (auto g = std::dynamic_pointer_cast<sim::world::WorldGlasses>(d)) return g;
        return nullptr;
    }

private:
    std::unique_ptr<UsbAccess> usb_;
    std::shared_ptr<sim::usb::SimBus> bus_;
    std::unique_ptr<ServiceCore> core_;
    ServiceControl control_{[](const ServiceStatus&) {}};
    ServiceMainOptions mainOptions_;
    std::jthread runner_;
};

}  // namespace host::service::test
