/*
 * Runs the flash flow against simulated bootloaders on a simulated bus and checks the states
 * found, what the device received, the log lines and the waits. The fixture gives each step a fake
 * clock and a memory of its own, so no test really sleeps or inherits marks from another. plug
 * adds a device and opens it, step makes one call, and run repeats step until the boot or a
 * failure. A BootloaderScript sets the state, version or fault a device starts with.
 */
#include "hmd/client/bootloader_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hmd/client/discover.h"
#include "hmd/firmware/images.h"
#include "logg/log.h"
#include "sim/usb/devices.h"

namespace hmd::client {
namespace {

namespace proto = hmd::usb::proto::bootloader;
using namespace std::chrono_literals;
using proto::GetStatus0Packet;
using sim::usb::BootloaderScript;
using sim::usb::SimBootloader;
using ::testing::HasSubstr;

// Keeps each message so that tests can count them. The mutex lets a message arrive from another
// thread while a test is counting.
class CapturedLog final : public logg::LogHandler {
public:
    void log(std::uint32_t, const char* message, std::size_t) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    }
    // Counts lines that contain the text, each once. An expected 1 therefore catches a missing
    // line as well as a repeated one.
    std::size_t count(std::string_view text) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != l.npos; }));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The states as plain numbers: a changed value in the protocol's enum would show up here as a
// mismatch.
constexpr std::uint64_t kReady = 1, kResetting = 2, kLoading = 0x1000, kValidating = 0x2000, kValid = 0x3000,
                        kInvalid = 0x3001;

class BootFlow : public ::testing::Test {
protected:
    void SetUp() override { logg::setLogger(logg::unowned(log)); }
    // The logger refers to log without owning it, so it has to be detached before the fixture and
    // its log are destroyed.
    void TearDown() override { logg::setLogger(nullptr); }

    // Plugs glasses in their bootloader and opens them as the bootloader module would.
    std::unique_ptr<UsbQVBootloaderInterface> plug(const std::string& serial, BootloaderScript script = {}) {
        // The map shares ownership of the device, so a test can still ask it what it received
        // after it has left the bus.
        devices[serial] = std::make_shared<SimBootloader>(serial, script);
        bus->plug(devices[serial]);
        auto opened = discoverBySerial<UsbQVBootloaderInterface>(*bus, kBootloaderInterface, serial);
        EXPECT_TRUE(opened) << opened.error().message();
        return opened ? std::move(*opened) : nullptr;
    }

    core::Result<GetStatus0Packet> step(UsbQVBootloaderInterface& bootloader, std::uint32_t options = 0) {
        ++providerCalls;
        // Enters by the outermost function, so each step records the opening pause of 1 s in
        // sleeps before anything else.
        return bootGlassesBootloader(bootloader, provider, options, context);
    }

    // Steps until the glasses boot or a step fails; the states found, in order.
    std::vector<std::uint64_t> run(UsbQVBootloaderInterface& bootloader, std::error_code& failure,
                                   std::uint32_t options = 0) {
        std::vector<std::uint64_t> states;
        // The bound stops a flow that never settles. A plain boot takes five steps; if all 20 run
        // out, failure stays unset and the last state is not kValid.
        for (int i = 0; i < 20; ++i) {
            auto found = step(bootloader, options);
            if (!found) {
                // A failing step adds no state, so the list ends with the last step that
                // succeeded.
                failure = found.error();
                break;
            }
            states.push_back(found->state);
            if (found->state == kValid) break;
        }
        return states;
    }

    // Moves only when the flow sleeps, so its distance from zero is the sum of all waits asked
    // for.
    std::chrono::steady_clock::time_point fakeNow{};
    std::vector<std::chrono::steady_clock::duration> sleeps;
    BootFlowMemory memory;
    BootContext context{{[this] { return fakeNow; },
                         [this](std::chrono::steady_clock::duration d) {
                             sleeps.push_back(d);
                             fakeNow += d;
                         }},
                        &memory};
    std::span<const std::uint8_t> image = firmware::glassesImage();
    int providerCalls = 0;
    // Reads the member at each call, so a test that assigns image changes what the next step
    // sends.
    std::function<std::span<const std::uint8_t>(BootloaderVersion)> imageFor = [this](BootloaderVersion) {
        return image;
    };
    // Refers to imageFor without owning it; both live as long as the fixture.
    FirmwareProvider provider{imageFor};
    CapturedLog log;
    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::map<std::string, std::shared_ptr<SimBootloader>> devices;
};

TEST_F(BootFlow, BootsWithTheImageAndReenumeratesAsGlasses) {
    auto bootloader = plug("QV100");
    std::error_code failure;
    const auto states = run(*bootloader, failure);
    EXPECT_FALSE(failure) << failure.message();
    // What each step found before acting: Ready announces the size, Loading writes the image,
    // Validating only waits, Valid boots. The waits add up to five pauses of 1 s, two of 100 ms
    // and 1 s after the boot, 6.2 s in all.
    EXPECT_EQ(states, (std::vector<std::uint64_t>{kReady, kLoading, kValidating, kValidating, kValid}));
    auto& device = *devices["QV100"];
    EXPECT_EQ(device.announcedSize(), firmware::kGlassesImageSize);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), device.receivedImage().begin(), device.receivedImage().end()));
    EXPECT_TRUE(device.booted());
    bus->drain();
    const auto present = bus->presentDevices();
    // One device, not two: the glasses have taken the place of their bootloader under the same
    // serial.
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].kind, ::usb::DeviceKind::Hmd);
    EXPECT_EQ(present[0].serial, "QV100");
    // Every step starts a second after the previous one; the validating polls
    // and the boot add their waits. All of it on the fake clock.
    EXPECT_EQ(fakeNow - std::chrono::steady_clock::time_point{}, 5s + 2 * 100ms + 1s);
    EXPECT_EQ(log.count("QV Bootloader : Detected version 6.2.1"), 1u);
    EXPECT_EQ(log.count(fmt::format("QV Bootloader : Sent 1865433 bytes [{:02X} ... {:02X}]", image.front(),
                                    image.back())),
              1u);
    EXPECT_EQ(log.count("QV Bootloader : HMD reports firmware valid - Booting..."), 1u);
}

TEST_F(BootFlow, UnsupportedSpeed) {
    BootloaderScript slow;
    slow.status = proto::kStatusUnsupportedUsbSpeed;
    auto refused = plug("SLOW1", slow);
    // The speed is refused whatever the state, before a size is announced.
    EXPECT_EQ(step(*refused).error(), Error::UnsupportedUsbSpeed);
    EXPECT_EQ(devices["SLOW1"]->announcedSize(), 0u) << "only the version and status requests were sent";
    EXPECT_EQ(log.count("QV Bootloader : Unsupported USB Speed"), 1u);

    // Boot anyway: the error state is reported and waited on like any other.
    slow.state = 0;
    auto erring = plug("SLOW2", slow);
    // Drops the pause recorded by the refused step, leaving the 1 s pause and the 500 ms error
    // wait of the next one.
    sleeps.clear();
    auto found = step(*erring, kBootAnyway);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (GetStatus0Packet{0, proto::kStatusUnsupportedUsbSpeed}));
    EXPECT_EQ(log.count("QV Bootloader : Error (0x100000000004)"), 1u);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::steady_clock::duration>{1s, 500ms}));

    // And a ready bootloader on a slow port boots, with the bypass warnings.
    slow.state = kReady;
    auto bypassed = plug("SLOW3", slow);
    std::error_code failure;
    EXPECT_EQ(run(*bypassed, failure, kBootAnyway).back(), kValid);
    EXPECT_FALSE(failure);
    // The warnings belong to two different steps, the write and the boot, so each appears once in
    // a full run.
    EXPECT_EQ(log.count("Bypassing for send firmware..."), 1u);
    EXPECT_EQ(log.count("Bypassing for boot..."), 1u);
}

TEST_F(BootFlow, UnsupportedBootloaderVersionOrNoImage) {
    BootloaderScript old;
    // The provider still has an image here, so the refusal can come only from the check of the
    // major version.
    old.version = {2, 0, 0, 0};
    auto unsupported = plug("OLD", old);
    EXPECT_EQ(step(*unsupported).error(), Error::UnsupportedBootloader);
    EXPECT_EQ(log.count("QV Bootloader : Unsupported version detected: 2.0.0"), 1u);

    // No image for 6.0.0: nothing after the version request. A status request
    // would fail the step with its transfer error instead.
    BootloaderScript noImage;
    noImage.version = {6, 0, 0, 0};
    noImage.failingRequests[0x80 | 2] = std::make_error_code(std::errc::io_error);
    auto refused = plug("NOIMG", noImage);
    // An empty span means no image. Major version 6 is supported, so this time the provider's
    // answer alone causes the refusal.
    image = {};
    EXPECT_EQ(step(*refused).error(), Error::UnsupportedBootloader);
    EXPECT_EQ(log.count("QV Bootloader : Firmware provider doesn't support version (6.0.0)"), 1u);
}

TEST_F(BootFlow, InvalidFirmwareAfterOurImageEndsTheFlow) {
    BootloaderScript rejecting;
    rejecting.acceptImage = false;
    auto bootloader = plug("BAD", rejecting);
    std::error_code failure;
    // The second step marked the image as sent, so the invalid report that follows is an error and
    // not a reason to reset. The failing step is absent from the list.
    EXPECT_EQ(run(*bootloader, failure), (std::vector<std::uint64_t>{kReady, kLoading, kValidating, kValidating}));
    EXPECT_EQ(failure, Error::FirmwareInvalid);
    EXPECT_EQ(log.count("QV Bootloader : Firmware invalid (0x0)"), 1u);
    // The wait comes before the error is returned, so it is recorded although the step fails.
    EXPECT_EQ(sleeps.back(), 500ms);
}

TEST_F(BootFlow, StaleStatesAreReset) {
    struct Case {
        std::uint64_t startState;
        GetStatus0Packet firstResult;
    };
    // A stale invalid state is returned as found, since it does not stop a caller. A stale valid
    // one comes back as Resetting, because kValid would mean that the boot request went out.
    const Case cases[] = {{kInvalid, {kInvalid, 0}}, {kValid, {kResetting, 0}}};
    int n = 0;
    for (const auto& c : cases) {
        BootloaderScript stale;
        stale.state = c.startState;
        // Gives "STALE0" and "STALE1", so the second case starts with a device and a serial of its
        // own.
        const auto serial = "STALE" + std::to_string(n++);
        auto bootloader = plug(serial, stale);
        auto first = step(*bootloader);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, c.firstResult);
        EXPECT_EQ(devices[serial]->resets(), 1);
        // After the reset the bootloader is ready and the flow boots it.
        std::error_code failure;
        // This kResetting is read from the device, unlike the one that the first step may have
        // made up. The kValid at the end now leads to a boot, because the image was sent on the
        // way.
        EXPECT_EQ(run(*bootloader, failure),
                  (std::vector<std::uint64_t>{kResetting, kReady, kLoading, kValidating, kValidating, kValid}));
        EXPECT_FALSE(failure);
    }
}

TEST_F(BootFlow, ImageSentBelongsToOnePairOfGlasses) {
    // A is sent an image; B comes up claiming a valid image it never got from
    // this service: B must be reset, not booted.
    auto a = plug("GLASSES-A");
    ASSERT_TRUE(step(*a));  // ReadyToBoot: announce
    ASSERT_TRUE(step(*a));  // LoadingFirmware: write
    BootloaderScript stale;
    stale.state = kValid;
    // A is marked but not yet booted at this point, so a single flag shared by all glasses would
    // wrongly boot B.
    auto b = plug("GLASSES-B", stale);
    auto found = step(*b);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->state, kResetting);
    EXPECT_FALSE(devices["GLASSES-B"]->booted());

    // A's flow ends with its boot; later glasses with A's serial start afresh.
    std::error_code failure;
    // Resetting B left A's mark alone, so A goes on from where it was and boots without a second
    // image.
    EXPECT_EQ(run(*a, failure).back(), kValid);
    EXPECT_FALSE(memory.imageSent("GLASSES-A"));
}

TEST_F(BootFlow, VersionIsLoggedOnceForAllGlasses) {
    for (const char* serial : {"ONE", "TWO"}) {
        auto bootloader = plug(serial);
        std::error_code failure;
        EXPECT_EQ(run(*bootloader, failure).back(), kValid);
    }
    // Searches without a version number, so a line for either pair would count. Both flows use the
    // fixture's one memory.
    EXPECT_EQ(log.count("QV Bootloader : Detected version"), 1u);
}

// A faulty reply or state has to fail the very first step with its own error and a single log
// line.
TEST_F(BootFlow, DeviceFaults) {
    struct Case {
        const char* name;
        BootloaderScript script;
        std::error_code expected;
        const char* line;
    };
    BootloaderScript shortVersion;
    // A reply cut short must be refused, not decoded from the bytes that did arrive.
    shortVersion.versionReplyLength = 7;
    BootloaderScript shortStatus;
    shortStatus.statusReplyLength = 15;
    BootloaderScript statusFails;
    statusFails.failingRequests[0x80 | 2] = std::make_error_code(std::errc::io_error);
    BootloaderScript rebooting;
    // A value that stepBootloader has no case for, so it reaches the default branch.
    rebooting.state = 0x3002;
    const Case cases[] = {
        {"short version", shortVersion, std::make_error_code(std::errc::invalid_argument),
         "Error decoding GetBootloaderVersion0 response"},
        {"short status", shortStatus, std::make_error_code(std::errc::invalid_argument),
         "Error decoding GetStatus0 response"},
        {"status fails", statusFails, std::make_error_code(std::errc::io_error),
         "Get bootloader status transaction failed"},
        {"unexpected state", rebooting, std::error_code(1, logg::internalErrorCategory()),
         "QV Bootloader : State unexpected (0x3002/0x0)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto bootloader = plug("FAULT" + std::to_string(n++), c.script);
        EXPECT_EQ(step(*bootloader).error(), c.expected) << c.name;
        // The log is not cleared between cases, so each case needs a text that no other case
        // writes.
        EXPECT_EQ(log.count(c.line), 1u) << c.name;
    }
}

TEST_F(BootFlow, UnplugDuringTheImageEndsTheFlow) {
    BootloaderScript leaving;
    leaving.unplugDuringImage = true;
    auto bootloader = plug("GONE", leaving);
    std::error_code failure;
    // The write in the second step fails, so only the state of the first is listed.
    EXPECT_EQ(run(*bootloader, failure), (std::vector<std::uint64_t>{kReady}));
    EXPECT_EQ(failure, std::error_code(1, logg::internalErrorCategory()));
    EXPECT_EQ(log.count("Error waiting for token completion"), 1u);
    // The serial was marked before the write began, so this shows that the failure ended the flow
    // and removed the mark.
    EXPECT_FALSE(memory.imageSent("GONE"));
    // The next step finds the device gone.
    EXPECT_EQ(step(*bootloader).error(), std::errc::no_such_device);
}

TEST_F(BootFlow, SentLinePrintsFirstAndLastByte) {
    // Both end bytes differ from the filling, so a wrong index would show in the line. 0x05 also
    // checks that a small value prints with two digits.
    std::vector<std::uint8_t> small(1000, 0x33);
    small.front() = 0x05;
    small.back() = 0xAB;
    // image only points into small, which therefore has to outlive the steps below.
    image = small;
    auto bootloader = plug("SMALL");
    // The first step announces the 1000 bytes and the second writes them; only the write logs the
    // line.
    ASSERT_TRUE(step(*bootloader));
    ASSERT_TRUE(step(*bootloader));
    EXPECT_EQ(log.count("QV Bootloader : Sent 1000 bytes [05 ... AB]"), 1u);
}

}  // namespace
}  // namespace hmd::client
