/*
 * Runs the firmware worker against a simulated USB bus, with both of its pauses cut to 10 ms so
 * that several passes fit into a short test. Each test plugs in simulated devices, starts the
 * module on the bus's events, and then judges it by what the devices received, what was logged and
 * what terminate returns. The worker runs on its own thread, so results it produces over time are
 * polled for with a deadline.
 */
#include "host/service/movidius/movidius_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/eventually.h"
#include "hmd/firmware/images.h"
#include "logg/log_capture.h"
#include "host/service/sim_bus_test.h"
#include "sim/usb/devices.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;


// The module on a simulated bus whose plug events reach it as the service's
// device delivery would bring them.
class MovidiusModuleTest : public ::testing::Test {
protected:
    // Devices are plugged in before init, so the module has to find those already present at
    // start-up. A failed assertion here only leaves this helper, not the calling test.
    void start(std::vector<std::shared_ptr<sim::usb::SimMovidiusBootRom>> roms) {
        for (auto& rom : roms) bus->plug(rom);
        ASSERT_TRUE(module->init(testing::deliverBusEvents(bus, *module)));
    }
    // The result of terminate is dropped because a test may have stopped the module already, or
    // never started it, and both return an error.
    void TearDown() override {
        (void)module->terminate();
        bus->setObserver(nullptr);
        bus->drain();
    }
    bool busEmpty() const { return bus->devices().empty(); }

    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::shared_ptr<MovidiusModule> module = std::make_shared<MovidiusModule>(MovidiusModule::Timing{10ms, 10ms});
};

TEST_F(MovidiusModuleTest, EveryBootRomPluggedInReceivesTheWholeImageAndLeaves) {
    const auto image = hmd::firmware::movidiusImage();
    ASSERT_EQ(image.size(), hmd::firmware::kMovidiusImageSize);
    struct Case {
        const char* name;
        std::vector<sim::usb::MovidiusScript> roms;
    };
    const Case cases[] = {
        {"one", {{}}},
        {"two at once", {{}, {}}},
        {"one gone before its write is seen to end", {{.vanishDuringWrite = true, .writeFailure = {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh bus and module. On the first round this stops the fixture's
        // module, which was never started.
        TearDown();
        bus = sim::usb::SimBus::create();
        module = std::make_shared<MovidiusModule>(MovidiusModule::Timing{10ms, 10ms});
        logg::testing::LogCapture log;
        std::vector<std::shared_ptr<sim::usb::SimMovidiusBootRom>> roms;
        for (const auto& script : c.roms) roms.push_back(std::make_shared<sim::usb::SimMovidiusBootRom>(script));
        start(roms);
        ASSERT_TRUE(core::testing::eventually([&] { return busEmpty(); }));
        bus->drain();
        for (const auto& rom : roms) {
            // The sizes must match before the comparison below, which reads image.size() bytes
            // from the received data whatever its length.
            ASSERT_EQ(rom->receivedImage().size(), image.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(), rom->receivedImage().begin()));
        }
        EXPECT_FALSE(log.contains("Failed to push movidius firmware"));
    }
}

TEST_F(MovidiusModuleTest, AFailedWriteIsLoggedTwiceAndTriedAgainUntilTheBootRomLeaves) {
    logg::testing::LogCapture log;
    auto rom = std::make_shared<sim::usb::SimMovidiusBootRom>(
        sim::usb::MovidiusScript{.vanishDuringWrite = false, .writeFailure = std::make_error_code(std::errc::io_error)});
    start({rom});
    // The boot ROM stays plugged in after a failed write, so a second message shows that a later
    // pass tried again.
    ASSERT_TRUE(core::testing::eventually([&] { return log.count("Failed to push movidius firmware") >= 2; }));
    bus->unplug(*rom);
    bus->drain();
    // Stopped before counting: each failure logs two messages, and a running worker could be
    // caught between them.
    ASSERT_TRUE(module->terminate());
    EXPECT_EQ(log.count("error sending firmware to MV bootloader"), log.count("Failed to push movidius firmware"));
    EXPECT_EQ(log.levelOf("Failed to push movidius firmware"), 3);
}

TEST_F(MovidiusModuleTest, TerminateStopsAnIdleWorkerAtOnceAndOnlyOnce) {
    start({});
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(module->terminate());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    auto again = module->terminate();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), std::errc::state_not_recoverable);

    auto never = std::make_shared<MovidiusModule>();
    EXPECT_EQ(never->terminate().error(), std::errc::state_not_recoverable);
}

TEST_F(MovidiusModuleTest, IgnoresDevicesOfOtherKinds) {
    logg::testing::LogCapture log;
    auto glasses = std::make_shared<sim::usb::SimBootloader>("QV1");
    bus->plug(glasses);
    start({});
    bus->drain();
    ASSERT_TRUE(module->terminate());
    // Even an informational line would fail this.
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(glasses->announcedSize(), 0u);
}

}  // namespace
}  // namespace host::service
