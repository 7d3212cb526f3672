#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"
#include "sim/usb/bus.h"
#include "sim/usb/devices.h"
#include "sim/world/clock.h"
#include "sim/world/control.h"
#include "sim/world/description.h"
#include "sim/world/world_glasses.h"

// The simulated world the service runs on without real glasses: the devices a
// description names, on one simulated bus, behaving as the real ones do. Its
// stream thread makes the running glasses' bulk packets as their time comes.
namespace sim::world {

struct Boot;

struct WorldOptions {
    // Null: the steady clock.
    std::shared_ptr<Clock> clock;
    WorldTiming timing;
    // How often the stream thread looks for packets that became due.
    std::int64_t streamPeriodNs = 2'000'000;
};

class World : public std::enable_shared_from_this<World> {
public:
    // The description's syntax is parseDescription's.
    static core::Result<std::shared_ptr<World>> create(std::string_view description, WorldOptions options = {});

    explicit World(WorldOptions options);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // The bus; the pointer keeps the whole world, its stream thread included,
    // alive.
    std::shared_ptr<sim::usb::SimBus> bus();

    // The device present now whose serial (ignoring case) or port ("1-3") is
    // `which`; null when none is.
    std::shared_ptr<sim::usb::SimDevice> device(std::string_view which) const;
    std::shared_ptr<WorldGlasses> glasses(std::string_view which) const;
    std::shared_ptr<sim::usb::SimBootloader> bootloader(std::string_view which) const;
    std::vector<std::shared_ptr<sim::usb::SimMovidiusBootRom>> bootRoms() const;

    // What the stream thread does at each wake-up, on the caller's thread: tests
    // on a manual clock hand over what became due without waiting for it.
    void pump();

    // Pulls the device of that entry off the bus (or glasses whose firmware is
    // still starting); false when it is not there.
    bool unplug(std::string_view which);
    // Plugs the entry in again on its port, as it comes up from power: glasses
    // that booted from their bootloader come back in it. False when the entry
    // is unknown or its device is already present.
    bool replug(std::string_view which);
    // Running glasses of that entry restart in their bootloader on the same
    // port, as they do on the reboot request; false when none are present.
    bool reboot(std::string_view which);

    // Serves WorldControl's commands on the pipe of that name for as long as
    // the world lives.
    core::Result<> serveControl(std::string_view pipeName);

    // Glasses whose firmware is starting, plugged in by pump once due.
    struct Starting {
        std::int64_t dueNs;
        std::shared_ptr<sim::usb::SimDevice> glasses;
        std::string location;
    };
    struct StartingGlasses {
        std::mutex mutex;
        std::vector<Starting> queue;
    };

private:
    struct Entry {
        DeviceSpec spec;
        std::string location;
        std::shared_ptr<GlassesMemory> memory;
    };

    std::shared_ptr<sim::usb::SimDevice> make(const Entry& entry) const;
    std::shared_ptr<const Boot> bootOf(const Entry& entry) const;
    std::shared_ptr<sim::usb::SimDevice> makeBootloader(const Entry& entry) const;
    // Drops glasses starting on that port; false when none were.
    bool unstart(const std::string& location);
    const Entry* find(std::string_view which) const;
    void stream(std::stop_token stop);

    const WorldOptions options_;
    const std::shared_ptr<sim::usb::SimBus> bus_;
    // One hand-over at a time: two would send a queued packet twice.
    std::mutex pumpMutex_;
    const std::shared_ptr<StartingGlasses> starting_ = std::make_shared<StartingGlasses>();
    std::vector<Entry> entries_;
    // The stream thread; none in a world of no devices, which never has one.
    std::jthread thread_;
    // Last: it acts on everything above until it stops.
    std::unique_ptr<WorldControl> control_;
};

}  // namespace sim::world
