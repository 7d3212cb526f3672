/*
 * Checks that a textual description becomes simulated USB devices or an invalid_argument error,
 * that a simulated device's path can be read by the system path parser, and that a bus reports
 * plugging, unplugging and a reboot as ordered events. The bus tests set their observer before the
 * first plug and call drain before they compare what it collected.
 */
#include "sim/usb/environment.h"

#include <gtest/gtest.h>

#include "sim/usb/devices.h"

namespace sim::usb {
namespace {

TEST(SimDescription, Parses) {
    auto devices = parseSimDevices("bootloader:QV1:version=5.1.0:slow,glasses:QV2,movidius");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 3u);
    const std::pair<std::uint16_t, const char*> expected[] = {
        {kBootloaderPid, "QV1"}, {kGlassesPid, "QV2"}, {kMovidiusPid, ""}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*devices)[i]->pid(), expected[i].first);
        EXPECT_EQ((*devices)[i]->serial(), expected[i].second);
    }
    EXPECT_EQ((*devices)[0]->id().kind, ::usb::DeviceKind::HmdBootloader);
    // An empty description is valid and names no devices, whereas the empty entry after a trailing
    // comma is rejected in the next test.
    EXPECT_TRUE(parseSimDevices("")->empty());
}

TEST(SimDescription, RejectsBadEntries) {
    // In order: no serial, an empty one, one with forbidden characters, a version of two parts
    // instead of three, an unknown option, a serial where none is taken, an unknown kind, and an
    // empty last entry.
    for (const char* bad : {"bootloader", "glasses:", "glasses:../x", "bootloader:A:version=1.2", "bootloader:A:fast",
                            "movidius:X", "toaster:A", "glasses:A,"}) {
        EXPECT_EQ(parseSimDevices(bad).error(), std::errc::invalid_argument) << bad;
    }
}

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
    bus->drain();
    using K = PlugEvent::Kind;
    EXPECT_EQ(seen, (std::vector<std::pair<K, std::string>>{{K::Arrival, "G7"}, {K::Removal, "G7"}}));
}

TEST(SimBus, GlassesRebootIntoTheirBootloaderWithTheSameSerial) {
    auto bus = SimBus::create();
    std::vector<std::pair<PlugEvent::Kind, ::usb::DeviceKind>> seen;
    bus->setObserver([&](const PlugEvent& e) { seen.emplace_back(e.kind, e.id.kind); });
    bus->plug(std::make_shared<SimGlasses>("R1"));
    auto records = bus->listDevices();
    ASSERT_TRUE(records);
    auto connection = bus->open(records->at(0));
    ASSERT_TRUE(connection);
    // RebootToBootloader0 to the control interface.
    ASSERT_TRUE((*connection)->control({::usb::kRequestTypeClassInterfaceOut, 3, 0, 0, 0}, nullptr));
    bus->drain();
    using K = PlugEvent::Kind;
    using D = ::usb::DeviceKind;
    EXPECT_EQ(seen, (std::vector<std::pair<K, D>>{{K::Arrival, D::Hmd}, {K::Removal, D::Hmd},
                                                  {K::Arrival, D::HmdBootloader}}));
    // The bootloader takes the place of the glasses rather than joining them.
    ASSERT_EQ(bus->presentDevices().size(), 1u);
    EXPECT_EQ(bus->presentDevices()[0].serial, "R1");
    // The old connection's device has gone.
    std::uint8_t reply[18];
    // The connection stays tied to the unplugged glasses, not to the bootloader that now carries
    // their serial.
    EXPECT_EQ((*connection)->control({::usb::kRequestTypeStandardDeviceIn, 6, 0x0100, 0, 18}, reply).error(),
              std::errc::no_such_device);
}

}  // namespace
}  // namespace sim::usb
