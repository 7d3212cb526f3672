/*
 * Builds the devices of a description on one simulated bus and keeps them running. Each entry
 * remembers its spec, port and memory, so that its device can be pulled, plugged in again or
 * rebooted as a new object on the same port. Glasses that take time to start wait in a queue that
 * the boot callbacks fill and pump() empties. The stream thread calls pump() periodically, which
 * plugs in what is due and then lets the running glasses produce and deliver their packets.
 */
#include "sim/world/world.h"

#include <algorithm>
#include <iterator>

#include "utils/string/compare.h"

namespace sim::world {

// What glasses need to come up, again and again: from a bootloader that boots
// them, and into the bootloader they reboot into.
struct Boot {
    std::shared_ptr<GlassesMemory> memory;
    std::shared_ptr<Clock> clock;
    WorldTiming timing;
    sim::usb::BootloaderScript bootloader;
    std::int64_t firmwareStartNs = 0;
    // The world's own queue, shared so that a boot callback fills what pump() empties.
    std::shared_ptr<World::StartingGlasses> starting;
};

namespace {

// Declared ahead because the two functions need each other: a bootloader script makes glasses, and
// glasses carry a bootloader script.
std::shared_ptr<WorldGlasses> makeGlasses(const std::string& serial, const std::shared_ptr<const Boot>& boot);

sim::usb::BootloaderScript bootingInto(const std::shared_ptr<const Boot>& boot) {
    // The callbacks go into a copy; the script in boot stays as described and serves for every
    // later restart.
    auto script = boot->bootloader;
    script.bootsInto = [boot](const std::string& serial) { return makeGlasses(serial, boot); };
    // Without a start time startLater stays unset, and nothing is queued.
    if (boot->firmwareStartNs > 0) {
        script.startLater = [boot](std::shared_ptr<sim::usb::SimDevice> glasses, std::string location) {
            std::lock_guard lock(boot->starting->mutex);
            // With the clock at 1'000'000'000 and "start=250", the glasses are due at
            // 1'250'000'000. The port is kept so that pump() plugs them in where the bootloader
            // was.
            boot->starting->queue.push_back(
                {boot->clock->nowNs() + boot->firmwareStartNs, std::move(glasses), std::move(location)});
        };
    }
    return script;
}

std::shared_ptr<WorldGlasses> makeGlasses(const std::string& serial, const std::shared_ptr<const Boot>& boot) {
    // Glasses made from the same entry share one memory object, so what it holds outlasts a reboot
    // or replug.
    auto glasses = std::make_shared<WorldGlasses>(serial, boot->memory, boot->clock, boot->timing);
    glasses->setBootloaderScript(bootingInto(boot));
    return glasses;
}

// Fills in the clock before options_ becomes const, so the rest of the code uses it without a null
// check.
WorldOptions withClock(WorldOptions options) {
    if (!options.clock) options.clock = steadyClock();
    return options;
}

}  // namespace

World::World(WorldOptions options)
    : options_(withClock(std::move(options))),
      bus_(sim::usb::SimBus::create()) {}

World::~World() {
    // The control's thread calls into the world, so it ends first, while everything it acts on
    // still exists.
    control_.reset();
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

core::Result<std::shared_ptr<World>> World::create(std::string_view description, WorldOptions options) {
    auto specs = parseDescription(description);
    if (!specs) return specs.error();
    auto world = std::make_shared<World>(std::move(options));
    for (auto& spec : *specs) {
        Entry entry{std::move(spec), {}, nullptr};
        entry.memory = std::make_shared<GlassesMemory>(entry.spec.glasses);
        auto device = world->make(entry);
        world->bus_->plug(device);
        // Read only after the plug, which was given no port. It then stays the entry's port for
        // the life of the world.
        entry.location = device->location();
        world->entries_.push_back(std::move(entry));
    }
    // A world of no devices never has one (only its entries come and go), so
    // nothing of it ever becomes due: it does not wake for them.
    if (!world->entries_.empty()) {
        // Started once the entries are complete; they do not change afterwards, which is why
        // find() reads them without a lock. The thread holds a plain pointer, since a shared one
        // would keep the world from ever being destroyed; the destructor joins it instead.
        world->thread_ = std::jthread([w = world.get()](std::stop_token stop) { w->stream(stop); });
    }
    return world;
}

// Points at the bus but shares ownership of the world, which must therefore itself be held by a
// shared_ptr, as create() does.
std::shared_ptr<sim::usb::SimBus> World::bus() { return {shared_from_this(), bus_.get()}; }

std::shared_ptr<sim::usb::SimDevice> World::make(const Entry& entry) const {
    switch (entry.spec.kind) {
    case DeviceSpec::Kind::Movidius:
        return std::make_shared<sim::usb::SimMovidiusBootRom>();
    case DeviceSpec::Kind::Bootloader:
        return makeBootloader(entry);
    case DeviceSpec::Kind::Glasses:
        break;
    }
    return makeGlasses(entry.spec.serial, bootOf(entry));
}

std::shared_ptr<const Boot> World::bootOf(const Entry& entry) const {
    return std::make_shared<const Boot>(Boot{entry.memory, options_.clock, options_.timing, entry.spec.bootloader,
                                             entry.spec.firmwareStartNs, starting_});
}

std::shared_ptr<sim::usb::SimDevice> World::makeBootloader(const Entry& entry) const {
    return std::make_shared<sim::usb::SimBootloader>(entry.spec.serial, bootingInto(bootOf(entry)));
}

// The first match wins, so of two entries with the same serial the second is reached only by its
// port. A Movidius has no serial and is found by port alone; the returned pointer stays valid as
// long as the world.
const World::Entry* World::find(std::string_view which) const {
    for (const auto& e : entries_) {
        if (e.location == which) return &e;
        if (!e.spec.serial.empty() && utils::string::caseInsensitiveCompare(e.spec.serial, which) == 0) return &e;
    }
    return nullptr;
}

// Goes by the entry's port, so it finds whatever is there now, bootloader or running glasses. The
// typed lookups below return null when the device is of the other kind.
std::shared_ptr<sim::usb::SimDevice> World::device(std::string_view which) const {
    const auto* entry = find(which);
    if (!entry) return nullptr;
    for (auto& d : bus_->devices())
        if (d->location() == entry->location) return d;
    return nullptr;
}

std::shared_ptr<WorldGlasses> World::glasses(std::string_view which) const {
    return std::dynamic_pointer_cast<WorldGlasses>(device(which));
}

std::shared_ptr<sim::usb::SimBootloader> World::bootloader(std::string_view which) const {
    return std::dynamic_pointer_cast<sim::usb::SimBootloader>(device(which));
}

std::vector<std::shared_ptr<sim::usb::SimMovidiusBootRom>> World::bootRoms() const {
    std::vector<std::shared_ptr<sim::usb::SimMovidiusBootRom>> roms;
    for (auto& d : bus_->devices())
        if (auto rom = std::dynamic_pointer_cast<sim::usb::SimMovidiusBootRom>(d)) roms.push_back(std::move(rom));
    return roms;
}

bool World::unplug(std::string_view which) {
    auto present = device(which);
    if (!present) {
        // Nothing on the port can still mean glasses waiting in the queue; taking them out keeps
        // pump() from plugging them in later.
        const auto* entry = find(which);
        return entry && unstart(entry->location);
    }
    bus_->unplug(*present);
    return true;
}

bool World::unstart(const std::string& location) {
    std::lock_guard lock(starting_->mutex);
    return std::erase_if(starting_->queue, [&](const Starting& s) { return s.location == location; }) != 0;
}

bool World::replug(std::string_view which) {
    const auto* entry = find(which);
    if (!entry || device(which)) return false;
    // Power cut while the firmware started: they come up from the start.
    (void)unstart(entry->location);
    bus_->plug(make(*entry), entry->location);
    return true;
}

bool World::reboot(std::string_view which) {
    const auto* entry = find(which);
    auto running = glasses(which);
    if (!entry || !running) return false;
    bus_->unplug(*running);
    // Not make(), which would bring a glasses entry straight back up running.
    bus_->plug(makeBootloader(*entry), entry->location);
    return true;
}

core::Result<> World::serveControl(std::string_view pipeName) {
    auto control = WorldControl::serve(*this, pipeName);
    if (!control) return control.error();
    control_ = std::move(*control);
    return {};
}

void World::pump() {
    // Held for the whole round, as the stream thread and a test may both call in.
    std::lock_guard lock(pumpMutex_);
    std::vector<Starting> due;
    {
        // Plugged outside the lock: the bus queues here while it holds its own.
        std::lock_guard startingLock(starting_->mutex);
        const std::int64_t now = options_.clock->nowNs();
        auto& queue = starting_->queue;
        // Moves the due ones to the front in their queued order: due times 5, 20, 7 at time 10
        // become 5, 7, 20. The first two are taken and the third stays queued.
        const auto ready = std::stable_partition(queue.begin(), queue.end(),
                                                 [&](const Starting& s) { return s.dueNs <= now; });
        std::move(queue.begin(), ready, std::back_inserter(due));
        queue.erase(queue.begin(), ready);
    }
    // Before the walk over the devices, so that glasses just plugged in take part in this same
    // round.
    for (auto& s : due) bus_->plug(std::move(s.glasses), s.location);
    for (auto& device : bus_->devices()) {
        auto glasses = std::dynamic_pointer_cast<WorldGlasses>(device);
        if (!glasses) continue;
        glasses->produce();
        glasses->deliver(*bus_);
    }
}

void World::stream(std::stop_token stop) {
    while (!stop.stop_requested()) {
        const std::int64_t started = options_.clock->nowNs();
        pump();
        // Counted from the start of the round, so the time pump() takes is not added: with a
        // period of 2 ms and a round of 0.5 ms, it sleeps 1.5 ms. After a round longer than the
        // period the next begins at once.
        if (!options_.clock->sleepUntil(started + options_.streamPeriodNs, stop)) return;
    }
}

}  // namespace sim::world
