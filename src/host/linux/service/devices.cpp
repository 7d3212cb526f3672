/*
 * Builds the service's access to USB devices, real or simulated, as the environment asks, and
 * turns device paths into arrival and removal calls. The system backend pairs a transport with a
 * device monitor; the simulated one creates a world whose bus serves as transport and also feeds
 * the monitor. Plug events travel from the bus thread through SimDeviceMonitor to a scripted
 * monitor, which is started with the service's callback. An optional control pipe, served on a
 * thread of its own, lets another process unplug and replug simulated devices. Shutdown runs
 * against that flow: first the control pipe, then the bus events, then the scripted monitor.
 */
#include "host/linux/service/devices.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logg/log.h"
#include "sim/world/world.h"
#include "utils/pipe/pipe.h"

namespace host::service {

// The kind is worked out from the parsed id and stored in it, so callers can filter on it. A path
// that does not parse returns the parser's error.
core::Result<usb::UsbDeviceId> fromPath(std::string path) {
    auto id = usb::parseOsPath(std::move(path));
    if (!id) return id.error();
    id->kind = usb::deviceKind(*id);
    return id;
}

// Paths that do not parse and devices of unknown kind are dropped without a call, so neither
// handler has to check for them.
void handleDeviceChange(const std::string& path, DeviceEvent event,
                        const std::function<void(const usb::UsbDeviceId&)>& arrival,
                        const std::function<void(const usb::UsbDeviceId&)>& removal) {
    auto id = fromPath(path);
    if (!id || id->kind == usb::DeviceKind::Unknown) return;
    (event == DeviceEvent::Arrival ? arrival : removal)(*id);
}

namespace {

// Serves the world's control pipe: one connection at a time, one command a
// message. Listens from construction to destruction.
class SimControl {
public:
    SimControl(std::shared_ptr<sim::world::World> world, std::unique_ptr<utils::pipe::Pipe> server)
        : world_(std::move(world)), server_(std::move(server)), thread_([this] { serve(); }) {}
    // The flag is set before the interruption, so the thread, once woken from accept(), finds it
    // and leaves its loop. The join comes before the members go, because the thread uses the world
    // and the pipe.
    ~SimControl() {
        stopping_.store(true);
        (void)server_->interrupt();
        thread_.join();
    }

private:
    void serve() {
        while (!stopping_.load()) {
            auto connection = server_->accept();
            if (!connection) {
                if (connection.error() != utils::pipe::Error::Interrupted)
                    logg::logAndReturnError(LOGG_HERE, connection.error(), "Simulated world control ends");
                continue;
            }
            std::uint8_t buffer[256];
            // Leaving this loop ends only the one connection; the outer loop then accepts the next
            // client.
            while (!stopping_.load()) {
                // Short waits: a stop is seen without interrupting the connection.
                auto n = (*connection)->read(buffer, sizeof buffer, std::chrono::milliseconds(100));
                if (!n) {
                    if (n.error() == utils::pipe::Error::Timeout) continue;
                    break;
                }
                const std::string command(reinterpret_cast<const char*>(buffer), *n);
                // "unplug QV0001" splits into the verb "unplug" and the serial "QV0001". Without a
                // space the whole message is the verb and the serial is empty.
                const auto space = command.find(' ');
                const std::string verb = command.substr(0, space);
                const std::string which = space == std::string::npos ? "" : command.substr(space + 1);
                // A verb other than these two gives false, and so the answer "no".
                const bool done = verb == "unplug" ? world_->unplug(which) : verb == "replug" && world_->replug(which);
                const std::string answer = done ? "ok" : "no";
                if (!(*connection)->write(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size(),
                                          std::chrono::milliseconds(1000))) {
                    break;
                }
            }
        }
    }

    std::shared_ptr<sim::world::World> world_;
    std::unique_ptr<utils::pipe::Pipe> server_;
    std::atomic<bool> stopping_{false};
    // Declared last, so the flag, the pipe and the world are ready before serve() begins to use
    // them.
    std::thread thread_;
};

// The simulated bus's plug events as device paths; the bus lives at least as
// long as the monitor, and the world's control pipe (if any) as long as it.
class SimDeviceMonitor final : public DeviceMonitor {
public:
    SimDeviceMonitor(std::shared_ptr<sim::usb::SimBus> bus, std::unique_ptr<SimControl> control)
        : bus_(std::move(bus)), control_(std::move(control)) {}
    ~SimDeviceMonitor() override {
        // Ends the control thread first, so that no command can cause new plug events while the
        // monitor shuts down.
        control_.reset();
        stop();
    }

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
        // Runs after the lock is released; from here on forward() can pass events to the scripted
        // monitor.
        return scripted_->start(std::move(callback));
    }

    void stop() override {
        // Without a start there is no observer to remove.
        if (!scripted_) return;
        // Removing the observer before draining keeps new events from joining those still queued.
        // The scripted monitor stops last because the queued events still reach it.
        bus_->setObserver(nullptr);
        // Events already queued on the bus thread still find the monitor.
        bus_->drain();
        scripted_->stop();
    }

private:
    void forward(const sim::usb::PlugEvent& event) {
        // Waits for start() to finish creating scripted_, which is therefore never null below.
        std::lock_guard guard(lock_);
        if (event.kind == sim::usb::PlugEvent::Kind::Arrival) {
            scripted_->plug(event.id.path);
        } else {
            scripted_->unplug(event.id.path);
        }
    }

    std::shared_ptr<sim::usb::SimBus> bus_;
    std::unique_ptr<SimControl> control_;
    std::mutex lock_;
    std::unique_ptr<ScriptedDeviceMonitor> scripted_;
};

}  // namespace

// An unset variable and an empty one come out the same, as an empty string.
UsbEnvironment UsbEnvironment::fromProcess() {
    const char* backend = std::getenv("QUORVANE_USB");
    const char* simDevices = std::getenv("QUORVANE_USB_SIM");
    const char* simControl = std::getenv("QUORVANE_USB_SIM_CONTROL");
    return {backend ? backend : "", simDevices ? simDevices : "", simControl ? simControl : ""};
}

// An empty backend means the system's USB. An unknown name is an error, not a fallback, so a
// misspelt "sim" does not end up on real devices.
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
    // The bus holds the world, and with it the glasses' streams, alive.
    auto bus = (*world)->bus();
    logg::logInfo("USB: simulated bus with {} device(s)", bus->devices().size());
    std::unique_ptr<SimControl> control;
    // The control pipe exists only when it is given a name. If it cannot be opened, the whole call
    // fails.
    if (!environment.simControl.empty()) {
        auto server = utils::pipe::Pipe::createServer(environment.simControl);
        if (!server) return logg::logAndReturnError(LOGG_HERE, server, "Failed to open the simulated world's control");
        control = std::make_unique<SimControl>(*world, std::move(*server));
    }
    // Transport and monitor share one bus, so the devices the service opens are those whose plug
    // events it hears.
    return UsbAccess{bus, std::make_unique<SimDeviceMonitor>(bus, std::move(control))};
}

}  // namespace host::service
