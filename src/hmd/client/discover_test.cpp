/*
 * Runs device discovery and the boot ROM image push against a simulated USB bus. Tests plug
 * simulated devices into a SimBus, open an interface object through discoverBySerial or
 * discoverFirst, then check that object, the returned error or what the device received. The push
 * tests share a fixture holding the bus, the image and the latest boot ROM.
 */
#include "hmd/client/discover.h"

#include <gtest/gtest.h>

#include <numeric>

#include "hmd/client/usb_hmd_interface.h"
#include "hmd/client/usb_mv_bootloader_interface.h"
#include "sim/usb/devices.h"

namespace hmd::client {
namespace {

using sim::usb::SimBus;

TEST(HmdClientError, CategoryTexts) {
    EXPECT_STREQ(errorCategory().name(), "hmd client");
    const std::pair<Error, const char*> cases[] = {{Error::NoDevicesFound, "no devices found"},
                                                   {Error::UnsupportedUsbSpeed, "Unsupported USB speed"},
                                                   {Error::UnsupportedBootloader, "Unsupported Bootloader"},
                                                   {Error::FirmwareInvalid, "Firmware invalid"},
                                                   {Error{9}, "unrecognized hmd client error"}};
    // Error{9} matches no enumerator but is still a valid value, since the enum's underlying type
    // is int; it exercises the fallback text.
    for (const auto& [value, text] : cases) EXPECT_EQ(std::error_code(value).message(), text);
}

TEST(Discovery, BySerialFindsTheNamedGlasses) {
    auto bus = SimBus::create();
    bus->plug(std::make_shared<sim::usb::SimGlasses>("G1"));
    bus->plug(std::make_shared<sim::usb::SimGlasses>("G2"));
    // Lower-case g2 must open the glasses plugged in as G2: the serial match ignores case, while
    // serial() gives the device's own spelling.
    auto hmd = discoverBySerial<UsbHmdInterface>(*bus, kHmdInterface, "g2");
    ASSERT_TRUE(hmd) << hmd.error().message();
    EXPECT_EQ((*hmd)->bulkInterface().serial(), "G2");
    EXPECT_EQ((*hmd)->bulkInterface().interfaceNumber(), 1u);
    // 0x82 is endpoint 2 with the IN direction bit, 0x80, set.
    EXPECT_EQ((*hmd)->bulkInterface().inPipe(), 0x82);
    EXPECT_EQ(discoverBySerial<UsbHmdInterface>(*bus, kHmdInterface, "G3").error(), std::errc::no_such_device);
}

TEST(Discovery, FirstBootRomOrNone) {
    auto bus = SimBus::create();
    EXPECT_EQ(discoverFirst<UsbMvBootloaderInterface>(*bus, kMvBootloaderInterface).error(), Error::NoDevicesFound);
    bus->plug(std::make_shared<sim::usb::SimMovidiusBootRom>());
    bus->plug(std::make_shared<sim::usb::SimMovidiusBootRom>());
    auto first = discoverFirst<UsbMvBootloaderInterface>(*bus, kMvBootloaderInterface);
    ASSERT_TRUE(first);
    // A second discovery opens both again: the first call kept none but its own.
    first->reset();
    EXPECT_TRUE(discoverFirst<UsbMvBootloaderInterface>(*bus, kMvBootloaderInterface));
}

class MovidiusPush : public ::testing::Test {
protected:
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed discovery is
    // recorded and null returned. Each call replaces rom, which then refers to the latest device.
    std::unique_ptr<UsbMvBootloaderInterface> plugAndDiscover(sim::usb::MovidiusScript script) {
        rom = std::make_shared<sim::usb::SimMovidiusBootRom>(script);
        bus->plug(rom);
        auto found = discoverFirst<UsbMvBootloaderInterface>(*bus, kMvBootloaderInterface);
        EXPECT_TRUE(found);
        return found ? std::move(*found) : nullptr;
    }
    std::vector<std::uint8_t> image = [] {
        // The size is 4,937 times 512 plus 165, so the image does not end on a 512-byte boundary.
        // Its bytes count up from 7 and wrap from 255 to 0.
        std::vector<std::uint8_t> bytes(2'527'909);
        std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
        return bytes;
    }();
    std::uint32_t size() const { return static_cast<std::uint32_t>(image.size()); }
    std::shared_ptr<SimBus> bus = SimBus::create();
    std::shared_ptr<sim::usb::SimMovidiusBootRom> rom;
};

TEST_F(MovidiusPush, ImageArrivesWholeAndTheRomLeaves) {
    auto push = plugAndDiscover({});
    ASSERT_TRUE(push);
    ASSERT_TRUE(push->sendImage(image.data(), size(), 1));
    bus->drain();
    EXPECT_EQ(rom->receivedImage(), image);
    EXPECT_TRUE(bus->devices().empty());
}

TEST_F(MovidiusPush, VanishingDuringTheWriteCountsAsSuccessOnlyWithTheFlag) {
    ASSERT_TRUE(plugAndDiscover({.vanishDuringWrite = true, .writeFailure = {}})->sendImage(image.data(), size(), 1));
    EXPECT_EQ(rom->receivedImage().size(), image.size());
    // With the same script but flag 0, the vanishing becomes an error: code 1 of logg's internal
    // category.
    auto result = plugAndDiscover({.vanishDuringWrite = true, .writeFailure = {}})->sendImage(image.data(), size(), 0);
    EXPECT_EQ(result.error(), std::error_code(1, logg::internalErrorCategory()));
}

TEST_F(MovidiusPush, GoneBeforeTheWriteStarts) {
    auto push = plugAndDiscover({});
    // The ROM goes after discovery but before sendImage; flag 1 covers that case too.
    bus->unplug(*rom);
    EXPECT_TRUE(push->sendImage(image.data(), size(), 1));
}

TEST_F(MovidiusPush, OtherWriteFailureIsReturned) {
    // Flag 1 forgives a vanished device, not an I/O error.
    auto result = plugAndDiscover({.vanishDuringWrite = false, .writeFailure = std::make_error_code(std::errc::io_error)})
                      ->sendImage(image.data(), size(), 1);
    EXPECT_EQ(result.error(), std::error_code(1, logg::internalErrorCategory()))
        << "a transfer that fails after starting ends in the wait";
}

}  // namespace
}  // namespace hmd::client
