/*
 * Drives simulated glasses through the bus the way a service would, and checks what comes back on
 * both channels: plug events seen by an observer, and results or completions of transfers. Events
 * and completions arrive on the bus's own thread, so the tests call drain before they compare what
 * the callbacks recorded. Some tests discover the device with listDevices and open, while others
 * build a SimConnection directly. Either way an interface is claimed before it is used, because an
 * unclaimed one answers permission_denied.
 */
#include "sim/usb/bus.h"

#include <gtest/gtest.h>

#include <mutex>

#include "sim/usb/devices.h"

namespace sim::usb {
namespace {

// The serial has to survive the round trip through the path: it goes in as "ABC123" and
// parseOsPath must read the same text back out, along with both IDs.
TEST(SimDescription, PathsParseLikeTheSystemsPaths) {
    auto id = SimGlasses("ABC123").id();
    auto parsed = ::usb::parseOsPath(id.path);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vid, kGlassesVid);
    EXPECT_EQ(parsed->pid, kGlassesPid);
    EXPECT_EQ(parsed->serial, "ABC123");
    EXPECT_EQ(id.kind, ::usb::DeviceKind::Hmd);
}

TEST(SimBus, ObserverSeesPlugAndUnplugInOrder) {
    auto bus = SimBus::create();
    std::vector<std::pair<PlugEvent::Kind, std::string>> seen;
    bus->setObserver([&](const PlugEvent& e) { seen.emplace_back(e.kind, e.id.serial); });
    auto glasses = std::make_shared<SimGlasses>("G7");
    bus->plug(glasses);
    bus->unplug(*glasses);
    // The observer fills seen from the bus thread without a lock, so the vector may be read only
    // once drain has returned.
    bus->drain();
    using K = PlugEvent::Kind;
    EXPECT_EQ(seen, (std::vector<std::pair<K, std::string>>{{K::Arrival, "G7"}, {K::Removal, "G7"}}));
}

// Follows one control request through the whole re-enumeration: SimGlasses::handleControl accepts
// it, the glasses are replaced by a SimBootloader, and the observer is told of both steps.
TEST(SimBus, GlassesRebootIntoTheirBootloaderWithTheSameSerial) {
    auto bus = SimBus::create();
    std::vector<std::pair<PlugEvent::Kind, ::usb::DeviceKind>> seen;
    bus->setObserver([&](const PlugEvent& e) { seen.emplace_back(e.kind, e.id.kind); });
    bus->plug(std::make_shared<SimGlasses>("R1"));
    auto records = bus->listDevices();
    ASSERT_TRUE(records);
    auto connection = bus->open(records->at(0));
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->claimInterface(0));
    // RebootToBootloader0 to the control interface.
    ASSERT_TRUE((*connection)->control({::usb::kRequestTypeClassInterfaceOut, 3, 0, 0, 0}, nullptr));
    bus->drain();
    using K = PlugEvent::Kind;
    using D = ::usb::DeviceKind;
    // The removal must come before the bootloader's arrival, since a monitor that saw them the
    // other way round would briefly count two devices with the serial R1.
    EXPECT_EQ(seen, (std::vector<std::pair<K, D>>{{K::Arrival, D::Hmd}, {K::Removal, D::Hmd},
                                                  {K::Arrival, D::HmdBootloader}}));
    ASSERT_EQ(bus->presentDevices().size(), 1u);
    EXPECT_EQ(bus->presentDevices()[0].serial, "R1");
    // The old connection's device has gone.
    std::uint8_t reply[18];
    // A standard request for the device descriptor: type 1 in the high byte of wValue, index 0 in
    // the low byte, 18 bytes long. The old connection stays bound to the glasses and does not move
    // over to the bootloader that took their place.
    EXPECT_EQ((*connection)->control({::usb::kRequestTypeStandardDeviceIn, 6, 0x0100, 0, 18}, reply).error(),
              std::errc::no_such_device);
}

// What a real bus refuses, the simulated one refuses too.
TEST(SimBus, RefusesTransfersARealBusRefuses) {
    auto bus = SimBus::create();
    auto glasses = std::make_shared<SimGlasses>("S1");
    bus->plug(glasses);
    SimConnection connection(bus, glasses);
    // Only interface 0 is claimed. Interface 1 exists but stays unclaimed, which lets the cases
    // tell "no such endpoint" apart from "not yours to use".
    ASSERT_TRUE(connection.claimInterface(0));
    std::uint8_t buffer[8]{};
    // The completion does nothing because each submit below is expected to be refused at once,
    // before a transfer is pending.
    const auto submit = [&](std::uint8_t endpoint) {
        return connection.submitBulk(1, endpoint, buffer, sizeof buffer, [](std::error_code, std::uint32_t) {});
    };
    constexpr std::uint8_t kOut = ::usb::kRequestTypeClassInterfaceOut;
    const auto control = [&](std::uint16_t value, std::uint16_t index) {
        return connection.control({kOut, 3, value, index, 0}, nullptr);
    };
    struct Case {
        const char* name;
        std::error_code got;
        std::errc expected;
    };
    // The calls run here, in the order listed, while the array is initialised; the loop afterwards
    // only compares. The glasses have endpoints 0x81 and 0x01 on interface 0 and 0x82 and 0x02 on
    // interface 1, so 0x83 and 0x03 belong to neither.
    const Case cases[] = {
        {"read on an endpoint the device lacks", submit(0x83).error(), std::errc::no_such_file_or_directory},
        {"transfer to an address no interface has", submit(0x03).error(), std::errc::no_such_file_or_directory},
        {"read on the unclaimed interface 1", submit(0x82).error(), std::errc::permission_denied},
        {"write on the unclaimed interface 1", submit(0x02).error(), std::errc::permission_denied},
        {"class request to an interface it lacks", control(0, 5).error(), std::errc::broken_pipe},
        {"class request to the unclaimed interface 1", control(0, 1).error(), std::errc::permission_denied},
        {"wValue the request does not take", control(1, 0).error(), std::errc::broken_pipe},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
    // Request 3 is the one that reboots the glasses, so a wrongly accepted control case would show
    // up here as a bootloader.
    EXPECT_EQ(bus->presentDevices().at(0).kind, ::usb::DeviceKind::Hmd) << "nothing rebooted the glasses";
}

TEST(SimBus, BulkInFaultsOnSubmitAndOnPendingTransfers) {
    auto bus = SimBus::create();
    auto glasses = std::make_shared<SimGlasses>("S2");
    bus->plug(glasses);
    std::mutex mutex;
    std::vector<std::error_code> ended;
    std::uint8_t buffer[8]{};
    SimConnection connection(bus, glasses);
    ASSERT_TRUE(connection.claimInterface(0));
    const auto submit = [&](std::uint64_t id) {
        return connection.submitBulk(id, 0x81, buffer, sizeof buffer, [&](std::error_code e, std::uint32_t) {
            // Completions run on the bus thread while the test thread reads the same vector, hence
            // the mutex on both sides.
            std::lock_guard lock(mutex);
            ended.push_back(e);
        });
    };
    // As the three submits show, the first still gets through, the second fails with io_error and
    // the third works again. The refused submit must not also run its completion, which is why
    // ended holds a single entry later.
    bus->failBulkInSubmit(*glasses, 0x81, std::make_error_code(std::errc::io_error), 1);
    EXPECT_TRUE(submit(1));
    EXPECT_EQ(submit(2).error(), std::errc::io_error);
    EXPECT_TRUE(submit(3)) << "a fault strikes once";
    EXPECT_TRUE(bus->failPendingIn(*glasses, 0x81, std::make_error_code(std::errc::timed_out)));
    bus->drain();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(ended, (std::vector<std::error_code>{std::make_error_code(std::errc::timed_out)}));
    }
    // The transfer still pending ends before the records its completion writes.
    connection.cancelBulk(1);
    // Cancelling both ids spares the test from knowing which of the two was ended by
    // failPendingIn.
    connection.cancelBulk(3);
    bus->drain();
}

}  // namespace
}  // namespace sim::usb
