#include "host/linux/service/devices.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include "logg/log.h"
#include "sim/world/world.h"

namespace host::service {

core::Result<usb::UsbDeviceId> fromPath(std::string path) {
    auto id = usb::parseOsPath(std::move(path));
    if (!id) return id.error();
    id->kind = usb::deviceKind(*id);
    return id;
}

void handleDeviceChange(const std::string& path, DeviceEvent event,
                        const std::function<void(const usb::UsbDeviceId&)>& arrival,
                        const std::function<void(const usb::UsbDeviceId&)>& removal) {
    auto id = fromPath(path);
    if (!id || id->kind == usb::DeviceKind::Unknown) return;
    (event == DeviceEvent::Arrival ? arrival : removal)(*id);
}

namespace {

// The simulated bus's plug events as device paths; the bus and its transport
// live as long as the monitor.
class SimDeviceMonitor final : public DeviceMonitor {
public:
    explicit SimDeviceMonitor(sim::world::TransportSelection selection) : selection_(std::move(selection)) {}
    ~SimDeviceMonitor() override { stop(); }

    core::Result<> start(Callback callback) override {
        {
            // An event the bus thread reports meanwhile waits for the scripted
            // monitor, and then queues behind the devices already present.
            std::lock_guard guard(lock_);
            std::vector<std::string> present;
            for (const usb::UsbDeviceId& id :
                 selection_.bus->watch([this](const sim::usb::PlugEvent& event) { forward(event); })) {
                present.push_back(id.path);
            }
            scripted_ = std::make_unique<ScriptedDeviceMonitor>(std::move(present));
        }
        return scripted_->start(std::move(callback));
    }

    void stop() override {
        if (!scripted_) return;
        selection_.bus->setObserver(nullptr);
        // Events already queued on the bus thread still find the monitor.
        selection_.bus->drain();
        scripted_->stop();
    }

private:
    void forward(const sim::usb::PlugEvent& event) {
        std::lock_guard guard(lock_);
        if (event.kind == sim::usb::PlugEvent::Kind::Arrival) {
            scripted_->plug(event.id.path);
        } else {
            scripted_->unplug(event.id.path);
        }
    }

    sim::world::TransportSelection selection_;
    std::mutex lock_;
    std::unique_ptr<ScriptedDeviceMonitor> scripted_;
};

}  // namespace

core::Result<std::unique_ptr<DeviceMonitor>> makeDeviceMonitor() {
    const char* choice = std::getenv("QUORVANE_USB");
    if (!choice || std::string_view(choice) != "sim") return makeUsbDeviceMonitor();
    auto selection = sim::world::transportFromEnvironment();
    if (!selection) return selection.error();
    return std::unique_ptr<DeviceMonitor>(std::make_unique<SimDeviceMonitor>(std::move(*selection)));
}

}  // namespace host::service
