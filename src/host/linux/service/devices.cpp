#include "host/linux/service/devices.h"

#include <cstdlib>
#include <mutex>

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

// The simulated bus's plug events as device paths; the bus lives at least as
// long as the monitor.
class SimDeviceMonitor final : public DeviceMonitor {
public:
    explicit SimDeviceMonitor(std::shared_ptr<sim::usb::SimBus> bus) : bus_(std::move(bus)) {}
    ~SimDeviceMonitor() override { stop(); }

    core::Result<> start(Callback callback) override {
        {
            // An event the bus thread reports meanwhile waits for the scripted
            // monitor, and then queues behind the devices already present.
            std::lock_guard guard(lock_);
            std::vector<std::string> present;
            for (const usb::UsbDeviceId& id :
                 bus_->watch([this](const sim::usb::PlugEvent& event) { forward(event); })) {
                present.push_back(id.path);
            }
            scripted_ = std::make_unique<ScriptedDeviceMonitor>(std::move(present));
        }
        return scripted_->start(std::move(callback));
    }

    void stop() override {
        if (!scripted_) return;
        bus_->setObserver(nullptr);
        // Events already queued on the bus thread still find the monitor.
        bus_->drain();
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

    std::shared_ptr<sim::usb::SimBus> bus_;
    std::mutex lock_;
    std::unique_ptr<ScriptedDeviceMonitor> scripted_;
};

}  // namespace

UsbEnvironment UsbEnvironment::fromProcess() {
    const char* backend = std::getenv("QUORVANE_USB");
    const char* simDevices = std::getenv("QUORVANE_USB_SIM");
    return {backend ? backend : "", simDevices ? simDevices : ""};
}

core::Result<UsbAccess> makeUsbAccess(const UsbEnvironment& environment) {
    const std::string& backend = environment.backend;
    if (backend.empty() || backend == "libusb") {
        auto transport = usb::makeSystemTransport();
        if (!transport) return logg::logAndReturnError(LOGG_HERE, transport, "Failed to start USB access");
        auto monitor = makeUsbDeviceMonitor();
        if (!monitor) return monitor.error();
        return UsbAccess{std::move(*transport), std::move(*monitor)};
    }
    if (backend != "sim") {
        return logg::logAndReturnErrorFmt(LOGG_HERE, std::make_error_code(std::errc::invalid_argument),
                                          "Unknown USB backend QUORVANE_USB='{}'", backend);
    }
    auto world = sim::world::World::create(environment.simDevices);
    if (!world) return world.error();
    // Tests in other processes plug, unplug and reboot the simulated devices
    // through it; the world runs on without it.
    (void)(*world)->serveControl("QuorvaneSimWorld");
    // The bus holds the world, and with it the glasses' streams, alive.
    auto bus = (*world)->bus();
    logg::logInfo("USB: simulated bus with {} device(s)", bus->devices().size());
    return UsbAccess{bus, std::make_unique<SimDeviceMonitor>(bus)};
}

}  // namespace host::service
