// The simulated world at the device side: what the glasses, their wands and the
// boot ROMs receive and report when the service's own USB code drives them.
#include "sim/world/world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "hmd/client/boot_test_support.h"
#include "hmd/client/ctl/usb_ctl_interface.h"
#include "hmd/client/discover.h"
#include "hmd/client/usb_mv_bootloader_interface.h"
#include "hmd/firmware/images.h"
#include "logg/log_capture.h"

namespace sim::world {
namespace {

namespace ctl = hmd::usb::proto::ctl;
using hmd::client::UsbCtlInterface;
using Kind = sim::usb::PlugEvent::Kind;
using DeviceKind = ::usb::DeviceKind;

constexpr std::int64_t kMs = 1'000'000;
// One step is the time of one wand report, four samples at 1 kHz, so the queue stays far below its
// bound between two reads.
constexpr std::int64_t kStepNs = 4 * kMs;

// Each test builds a world from a description string and drives it through the client code or the
// simulated bus. Simulated time moves only when a test advances the manual clock. Bus events and
// wand states are collected under the mutex for the test to compare.
class WorldTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The clients go first, while the devices they talk to still exist. The fixture's own
        // pointer keeps the bus alive past the world.
        ctls.clear();
        world.reset();
        // The world's departure posts events of its own: they are delivered
        // before the list they land in goes.
        if (bus) {
            // The observer writes into events, which is declared after bus and so destroyed before
            // it; it must be detached before the fixture goes.
            bus->setObserver(nullptr);
            bus->drain();
        }
    }

    // A failed assertion here ends only this helper, not the test that called it. The observer is
    // attached after creation, so the arrivals of the first devices are not in the list.
    void make(std::string_view description) {
        auto made = World::create(description, {clock, timing, 2 * kMs});
        ASSERT_TRUE(made) << description;
        world = *made;
        bus = world->bus();
        bus->setObserver([this](const sim::usb::PlugEvent& e) {
            std::lock_guard lock(mutex);
            events.emplace_back(e.kind, e.id.kind, e.id.serial, e.id.path);
        });
    }

    // Moves the world's time on step by step; after each step the glasses hand
    // over what became due and the receiver takes it, so that nothing is dropped.
    void run(std::int64_t ns) {
        // A time that is not a multiple of 4 ms is rounded up: 150 ms takes 38 steps and moves the
        // clock by 152 ms.
        for (std::int64_t t = 0; t < ns; t += kStepNs) {
            clock->advance(kStepNs);
            world->pump();
            // Waits until the queues are empty, so glasses that produce packets need an open
            // client reading them. Without one this ends in the timeout failure; such tests
            // advance the clock themselves.
            waitFor([&] {
                world->pump();
                for (auto& d : bus->devices())
                    if (auto g = std::dynamic_pointer_cast<WorldGlasses>(d); g && g->queuedPackets() > 0) return false;
                return true;
            });
        }
    }

    template <typename Predicate>
    void waitFor(Predicate done) {
        // Measured in real time, because the simulated clock stands still while waiting. Running
        // out marks the test as failed but lets it go on.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                ADD_FAILURE() << "condition not reached";
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    void boot(const std::string& serial) {
        auto booted = hmd::client::testing::bootWithoutWaits(*bus, serial);
        ASSERT_TRUE(booted) << booted.error().message();
    }

    // The reference points at an object owned through ctls, so it stays valid when more clients
    // are opened and ends with ctls.clear().
    UsbCtlInterface& open(const std::string& serial) {
        auto opened = hmd::client::discoverBySerial<UsbCtlInterface>(*bus, hmd::client::kCtlInterface, serial);
        EXPECT_TRUE(opened) << opened.error().message();
        ctls.push_back(std::move(*opened));
        auto& ctl = *ctls.back();
        ctl.setWandStateCallback([this](const UsbCtlInterface::WandState& s) {
            std::lock_guard lock(mutex);
            ++states[s.wandHandle];
        });
        return ctl;
    }

    // A copy taken under the lock, so that a comparison does not race with the state callback.
    std::map<std::uint8_t, int> stateCounts() {
        std::lock_guard lock(mutex);
        return states;
    }

    // By handle: session id, major version, minor version and board revision, in the order the
    // tests read them with std::get.
    static std::map<std::uint8_t, std::tuple<std::uint32_t, std::uint8_t, std::uint8_t, std::uint32_t>> listed(
        UsbCtlInterface& ctl) {
        std::map<std::uint8_t, std::tuple<std::uint32_t, std::uint8_t, std::uint8_t, std::uint32_t>> wands;
        auto list = ctl.sendGetWandDescriptions();
        EXPECT_TRUE(list);
        if (list)
            for (const auto& w : *list) wands[w.handle] = {w.sessionId, w.major, w.minor, w.pcbRevision};
        return wands;
    }

    // The host clock starts at 5 s and the device clock at 1 s, so a mix-up of the two shows in
    // the values.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(5'000'000'000);
    // The short pairing delay lets a test step to either side of it; two busy polls make a
    // successful flash take three status requests.
    WorldTiming timing{.pairingDelayNs = 200 * kMs, .flashBusyPolls = 2, .maxQueuedPackets = 512};
    std::shared_ptr<World> world;
    std::shared_ptr<sim::usb::SimBus> bus;
    logg::testing::LogCapture logs;
    std::mutex mutex;
    // Event kind, device kind, serial and path.
    std::vector<std::tuple<Kind, DeviceKind, std::string, std::string>> events;
    std::map<std::uint8_t, int> states;
    std::vector<std::unique_ptr<UsbCtlInterface>> ctls;
};

TEST_F(WorldTest, BootloaderBootsIntoRunningGlassesWhoseWandsStream) {
    make("bootloader:QV0001:wands=2");
    boot("QV0001");
    // Delivers the pending events before the list is checked.
    bus->drain();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(std::get<0>(events[0]), Kind::Removal);
        EXPECT_EQ(std::get<1>(events[0]), DeviceKind::HmdBootloader);
        EXPECT_EQ(std::get<0>(events[1]), Kind::Arrival);
        EXPECT_EQ(std::get<1>(events[1]), DeviceKind::Hmd);
        EXPECT_EQ(std::get<2>(events[1]), "QV0001");
        // The same port.
        EXPECT_EQ(std::get<3>(events[0]).substr(0, 8), std::get<3>(events[1]).substr(0, 8));
    }
    auto& ctl = open("QV0001");
    auto version = ctl.sendGetFirmwareVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 1u);
    const auto wands = listed(ctl);
    ASSERT_EQ(wands.size(), 2u);
    EXPECT_EQ(std::get<3>(wands.at(1)), 2u) << "mixed board revisions";
    EXPECT_EQ(std::get<3>(wands.at(2)), 3u);
    // Session ids must tell the wands apart.
    EXPECT_NE(std::get<0>(wands.at(1)), std::get<0>(wands.at(2)));
    EXPECT_EQ(std::get<1>(wands.at(1)), 2u);

    run(200 * kMs);
    // Four samples a report at 1 kHz: 50 reports a wand in 200 ms.
    waitFor([&] {
        auto counts = stateCounts();
        return counts[1] >= 50 && counts[2] >= 50;
    });
    // The wait above accepts 50 or more; the exact comparison also catches a surplus.
    EXPECT_EQ(stateCounts(), (std::map<std::uint8_t, int>{{1, 50}, {2, 50}}));
    EXPECT_EQ(world->glasses("QV0001")->droppedPackets(), 0u);
}

TEST_F(WorldTest, GlassesNobodyReadsHoldABoundedQueue) {
    make("glasses:QV0009:wands=2");
    auto glasses = world->glasses("QV0009");
    clock->advance(3'000 * kMs);
    // One pump has to produce the whole three seconds: 1680 packets, of which 512 are kept and
    // 1168 dropped.
    world->pump();
    EXPECT_EQ(glasses->queuedPackets(), timing.maxQueuedPackets);
    // 250 reports a second from each wand and 60 frames: the rest is dropped.
    EXPECT_EQ(glasses->droppedPackets(), 3 * (2 * 250 + 60) - timing.maxQueuedPackets);
}

TEST_F(WorldTest, DeviceClockFollowsTheHostsAndStartsAtBoot) {
    make("glasses:QV0002");
    auto records = bus->listDevices();
    ASSERT_TRUE(records);
    auto connection = bus->open(records->at(0));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->claimInterface(0));
    auto deviceTime = [&] {
        // The raw request avoids the client class, so the reply is exactly what the device sent:
        // eight bytes of nanoseconds.
        std::uint8_t reply[8]{};
        EXPECT_TRUE((*connection)->control({::usb::kRequestTypeClassInterfaceIn, 1, 0, 0, 8}, reply));
        std::uint64_t ns = 0;
        EXPECT_TRUE(ctl::decodeGetDeviceTime0(reply, 8, ns));
        return ns;
    };
    // The clock has not moved since the glasses came up, so the value is exact: 1 s, not the
    // host's 5 s.
    EXPECT_EQ(deviceTime(), 1'000'000'000u);
    clock->advance(1234 * kMs);
    EXPECT_EQ(deviceTime(), 2'234'000'000u);
}

TEST_F(WorldTest, PairableWandJoinsOnlyWhilePairing) {
    make("glasses:QV0003:wands=1:pairable");
    auto& ctl = open("QV0003");
    const auto before = listed(ctl);
    ASSERT_EQ(before.size(), 1u);

    // Pairing mode set back to HOST before anyone entered the code: no wand.
    hmd::client::PairingSetting user{static_cast<std::uint8_t>(ctl::PairingMode::User), 6, {'1', '2', '2', '1', 'Q', 'V'}};
    hmd::client::PairingSetting host{static_cast<std::uint8_t>(ctl::PairingMode::Host), 0, {}};
    // A USER key the wand's buttons cannot match is refused.
    for (const auto key : {std::array<char, 6>{'1', '2', '3', '1', 'Q', 'V'}, std::array<char, 6>{'1', '2', '2', '1', 'Q', 'X'},
                           std::array<char, 6>{'a', '2', '2', '1', 'Q', 'V'}}) {
        SCOPED_TRACE(std::string(key.begin(), key.end()));
        EXPECT_FALSE(ctl.sendSetPairingMode({static_cast<std::uint8_t>(ctl::PairingMode::User), 6, key}));
        // A refused key leaves the mode at HOST, which is 1.
        EXPECT_EQ(world->glasses("QV0003")->pairingMode(), 1);
    }
    ASSERT_TRUE(ctl.sendSetPairingMode(user));
    ASSERT_TRUE(ctl.sendSetPairingMode(host));
    // Twice the pairing delay, so a wand still waiting from the cancelled pairing would have
    // joined by now.
    run(400 * kMs);
    EXPECT_EQ(listed(ctl), before);

    // Entering pairing again must restart the delay. If it still counted from the first attempt,
    // the wand would join at once and the check after 100 ms would fail.
    ASSERT_TRUE(ctl.sendSetPairingMode(user));
    auto glasses = world->glasses("QV0003");
    EXPECT_EQ(glasses->pairingMode(), 2);
    EXPECT_EQ(glasses->pairing()->keySize, 6);
    run(100 * kMs);
    EXPECT_EQ(listed(ctl), before) << "the code takes the user a while";
    // Together with the 100 ms before, 252 ms have passed, which is beyond the 200 ms delay.
    run(150 * kMs);
    const auto after = listed(ctl);
    ASSERT_EQ(after.size(), 2u);
    // The pairable wand takes the handle after the one paired wand, and as the second record it
    // has board revision 3.
    ASSERT_TRUE(after.count(2));
    EXPECT_NE(std::get<0>(after.at(2)), std::get<0>(after.at(1)));
    EXPECT_EQ(std::get<3>(after.at(2)), 3u);
    run(100 * kMs);
    EXPECT_GT(stateCounts()[2], 0) << "the new wand streams";

    ASSERT_TRUE(ctl.sendSetPairingMode(host));
    EXPECT_TRUE(ctl.sendSetWandSecret(2, nullptr, 0));
    EXPECT_EQ(glasses->secret()->wandHandle, 2);
    EXPECT_EQ(glasses->secret()->length, 0);
    EXPECT_FALSE(ctl.sendSetWandSecret(7, nullptr, 0)) << "no such wand";

    // The wand stays paired when the glasses are unplugged and come back.
    ctls.clear();
    ASSERT_TRUE(world->unplug("QV0003"));
    ASSERT_TRUE(world->replug("QV0003"));
    // The glasses that come back take their wands from the memory that outlived the unplugging,
    // where the joined wand is marked as paired.
    EXPECT_EQ(listed(open("QV0003")).size(), 2u);
}

TEST_F(WorldTest, FlashedWandReportsTheImagesVersion) {
    make("glasses:QV0004:wands=2");
    auto& ctl = open("QV0004");
    auto glasses = world->glasses("QV0004");
    const auto image = hmd::firmware::wandImage();
    // The count is kept per request byte, with the top bit set for requests that read from the
    // device.
    const std::uint8_t statusKey = 0x80 | static_cast<std::uint8_t>(ctl::ControlInRequest::GetFirmwareUpdateStatus0);

    ASSERT_TRUE(ctl.sendWandFirmware(1, image.data(), image.size()));
    // Two replies say working and the third says done; the new version takes effect with that
    // third one.
    EXPECT_EQ(glasses->requestCount(statusKey), 3) << "two polls report the flash working";
    EXPECT_EQ(glasses->firmwareImage(), std::vector<std::uint8_t>(image.begin(), image.end()));
    auto wands = listed(ctl);
    // The built-in image's trailer says 1.0.0.
    EXPECT_EQ(std::get<1>(wands.at(1)), 1u);
    EXPECT_EQ(std::get<2>(wands.at(1)), 0u);
    EXPECT_EQ(std::get<1>(wands.at(2)), 2u) << "the other wand keeps its firmware";

    // The flashed wand streams on, its accelerometer now in the old range.
    run(100 * kMs);
    EXPECT_GT(stateCounts()[1], 0);

    // Long enough to hold a trailer, but without its magic, so the upload arrives whole and the
    // flash then fails.
    const std::vector<std::uint8_t> noTrailer(3000, 0x5A);
    // Cleared so that the message found below belongs to this upload.
    logs.clear();
    EXPECT_FALSE(ctl.sendWandFirmware(2, noTrailer.data(), noTrailer.size()));
    EXPECT_TRUE(logs.contains("glasses failed to flash wand with handle 2"));
    // The image is good this time, so the failure can only come from the handle.
    EXPECT_FALSE(ctl.sendWandFirmware(9, image.data(), image.size())) << "no such wand";
    EXPECT_EQ(std::get<1>(listed(ctl).at(2)), 2u);

    // The wand keeps its firmware when the glasses come up again.
    ctls.clear();
    // The lower-case serial shows that the world matches serials without regard to case.
    ASSERT_TRUE(world->unplug("qv0004"));
    ASSERT_TRUE(world->replug("qv0004"));
    EXPECT_EQ(std::get<1>(listed(open("QV0004")).at(1)), 1u);
}

TEST_F(WorldTest, LogAndSensorStreamsFlowWhileSwitchedOn) {
    make("glasses:QV0005");
    auto& ctl = open("QV0005");
    // Atomic, because the callbacks may run on another thread than the test.
    std::atomic<int> logRecords{0}, sensorRecords{0};
    ctl.setLogDataCallback([&](const std::uint8_t*, std::size_t) { ++logRecords; });
    ctl.setSensorDataCallback([&](const std::uint8_t*, std::size_t) { ++sensorRecords; });
    // Passes the first heartbeat, at device time 2 s, while the log stream is off: it must be
    // skipped, not kept for later.
    run(1100 * kMs);
    EXPECT_EQ(logRecords.load(), 0);
    EXPECT_EQ(sensorRecords.load(), 0);

    hmd::sensors::recording::StreamConfig config;
    config.enables[8] = 1;
    ASSERT_TRUE(ctl.sendSensorDataControl(config));
    // Device time goes from 2.1 s to 4.1 s, which takes in the heartbeats at 3 s and 4 s.
    run(2000 * kMs);
    waitFor([&] { return logRecords.load() >= 2; });
    EXPECT_EQ(logRecords.load(), 2) << "one heartbeat a second";
    EXPECT_EQ(sensorRecords.load(), 0);

    // The log stream stays on; the first IMU record comes 10 ms after the switch, so 100 ms hold
    // exactly ten.
    config.enables[0] = 1;
    ASSERT_TRUE(ctl.sendSensorDataControl(config));
    run(100 * kMs);
    waitFor([&] { return sensorRecords.load() >= 10; });
    EXPECT_EQ(sensorRecords.load(), 10) << "an IMU record every 10 ms";
}

TEST_F(WorldTest, BootRomsAreToldApartByPortAndLeaveWithTheirImage) {
    make("movidius,movidius");
    auto roms = world->bootRoms();
    ASSERT_EQ(roms.size(), 2u);
    EXPECT_NE(roms[0]->id().path, roms[1]->id().path);
    EXPECT_EQ(::usb::deviceKind(roms[0]->id()), DeviceKind::MovidiusBootloader);

    auto push = hmd::client::discoverFirst<hmd::client::UsbMvBootloaderInterface>(*bus, hmd::client::kMvBootloaderInterface);
    ASSERT_TRUE(push);
    const auto image = hmd::firmware::movidiusImage();
    ASSERT_TRUE((*push)->sendImage(image.data(), static_cast<std::uint32_t>(image.size()), 1));
    bus->drain();
    // The test still holds the boot ROM that left the bus, so its received image can be read after
    // the departure.
    EXPECT_EQ(roms[0]->receivedImage().size(), image.size());
    ASSERT_EQ(world->bootRoms().size(), 1u);
    // The first one found took the image and left; the other must remain as the same object.
    EXPECT_EQ(world->bootRoms()[0], roms[1]);

    // Power cycled, the processor is back in its boot ROM on the same port.
    EXPECT_TRUE(world->replug(roms[0]->location()));
    EXPECT_FALSE(world->replug(roms[0]->location())) << "already there";
    bus->drain();
    std::set<std::string> paths;
    for (const auto& rom : world->bootRoms()) paths.insert(rom->id().path);
    // Compared as a set, since the order of the list after a replug does not matter here.
    EXPECT_EQ(paths, (std::set<std::string>{roms[0]->id().path, roms[1]->id().path}));
}

TEST_F(WorldTest, ReplugBringsBootedGlassesBackInTheirBootloader) {
    make("bootloader:QV0006:wands=1,glasses:QV0007");
    boot("QV0006");
    ASSERT_TRUE(world->glasses("QV0006"));
    EXPECT_FALSE(world->replug("QV0006")) << "still there";
    EXPECT_FALSE(world->unplug("QV9999"));
    ASSERT_TRUE(world->unplug("QV0006"));
    EXPECT_FALSE(world->device("QV0006"));
    ASSERT_TRUE(world->replug("QV0006"));
    // Glasses described as a bootloader return to it after a replug although they had been booted;
    // those described as running come back running.
    EXPECT_TRUE(world->bootloader("QV0006"));
    ASSERT_TRUE(world->unplug("QV0007"));
    ASSERT_TRUE(world->replug("QV0007"));
    EXPECT_TRUE(world->glasses("QV0007"));
    bus->drain();
    std::lock_guard lock(mutex);
    using E = std::pair<Kind, DeviceKind>;
    std::vector<E> seen;
    for (const auto& e : events) seen.emplace_back(std::get<0>(e), std::get<1>(e));
    // The first four events belong to QV0006: its boot, then its unplugging and its return as a
    // bootloader. The last two are QV0007's. Refused calls must leave no event.
    EXPECT_EQ(seen, (std::vector<E>{{Kind::Removal, DeviceKind::HmdBootloader},
                                    {Kind::Arrival, DeviceKind::Hmd},
                                    {Kind::Removal, DeviceKind::Hmd},
                                    {Kind::Arrival, DeviceKind::HmdBootloader},
                                    {Kind::Removal, DeviceKind::Hmd},
                                    {Kind::Arrival, DeviceKind::Hmd}}));
    // A replugged device comes back with its path.
    EXPECT_EQ(std::get<3>(events[4]), std::get<3>(events[5]));
}

TEST_F(WorldTest, GlassesRebootIntoABootloaderThatBootsThemAgain) {
    make("glasses:QV0008:wands=2");
    ASSERT_TRUE(open("QV0008").sendRebootToBootloader());
    ctls.clear();
    bus->drain();
    ASSERT_TRUE(world->bootloader("QV0008"));
    boot("QV0008");
    bus->drain();
    // Both wands are still paired after the reboot, since their records outlive the glasses
    // object.
    EXPECT_EQ(listed(open("QV0008")).size(), 2u);
}

TEST_F(WorldTest, BootedGlassesTakeTheirStartTimeAndRebootOrLeaveOnCommand) {
    make("bootloader:QV0010:start=300");
    boot("QV0010");
    // The bootloader has left and the glasses have not arrived, so for 300 ms of simulated time
    // the serial names no device.
    EXPECT_FALSE(world->device("QV0010")) << "the firmware is starting";
    clock->advance(299 * kMs);
    world->pump();
    EXPECT_FALSE(world->device("QV0010"));
    // The last millisecond completes the start time: at exactly 300 ms the glasses must be there.
    clock->advance(kMs);
    world->pump();
    ASSERT_TRUE(world->glasses("QV0010"));

    struct Case {
        const char* command;
        const char* reply;
    };
    // The order matters, as each command meets the state the last one left. The second reboot
    // finds a bootloader, the second unplug finds nothing, and the replug brings the device back.
    // The last two lines are an unknown command and one without a serial.
    const Case cases[] = {{"reboot QV0010", "ok"},  {"reboot QV0010", "failed"}, {"unplug qv0010", "ok"},
                          {"unplug QV0010", "failed"}, {"replug QV0010", "ok"},  {"dance QV0010", "failed"},
                          {"reboot", "failed"}};
    for (const auto& c : cases) EXPECT_EQ(WorldControl::execute(*world, c.command), c.reply) << c.command;
    EXPECT_TRUE(world->bootloader("QV0010"));

    // Pulled while its firmware starts, the pair does not come up later.
    boot("QV0010");
    // Unplugging succeeds although device() finds nothing at this moment, and it must cancel the
    // pending arrival.
    EXPECT_TRUE(world->unplug("QV0010"));
    clock->advance(300 * kMs);
    world->pump();
    EXPECT_FALSE(world->device("QV0010"));
}

}  // namespace
}  // namespace sim::world
