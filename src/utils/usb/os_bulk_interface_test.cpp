/*
 * Tests control requests and the life of transfer tokens at two levels. RecordingConnection stands
 * in for the backend where a test needs to see the setup packet or force a failed submission. The
 * OsBulkInterfaceOnSim fixture uses a simulated bus where transfers really stay pending and then
 * end by data, cancel, unplug or close. Buffers are declared before the tokens that use them, so a
 * token is destroyed first and ends its transfer while the buffer still exists.
 */
#include "utils/usb/os_bulk_interface.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "sim/usb/bus.h"

namespace usb {
namespace {

// Records what reaches the backend; bulk submissions can be made to fail.
class RecordingConnection final : public DeviceConnection {
public:
    std::vector<ControlSetup> setups;
    // Empty by default, which makes submitBulk report success.
    std::error_code submitFailure;

    core::Result<InterfaceSetting> interfaceSetting(std::uint8_t) override { return std::errc::not_supported; }
    core::Result<> claimInterface(std::uint8_t) override { return {}; }
    core::Result<> selectAlternateSetting(std::uint8_t, std::uint8_t) override { return {}; }
    core::Result<std::uint32_t> control(const ControlSetup& setup, std::uint8_t*) override {
        setups.push_back(setup);
        // Reports the full requested length as transferred.
        return setup.length;
    }
    // Drops the completion without calling it, and cancelBulk does nothing either. A transfer
    // accepted here would stay pending for good and block any wait, so tests using this class must
    // make the submission fail or not reach it.
    core::Result<> submitBulk(std::uint64_t, std::uint8_t, std::uint8_t*, std::uint32_t, Completion) override {
        return submitFailure;
    }
    void cancelBulk(std::uint64_t) override {}
    core::Result<core::UniqueFd> openDeviceHandle() override { return std::errc::not_supported; }
};

TEST(OsBulkInterfaceControl, SetupPacketAndLengthLimit) {
    struct Case {
        bool in;
        std::uint32_t length;
        bool sent;
    };
    // Both sides of the 16-bit limit for IN, and for OUT the empty request as well as the first
    // length that is too large.
    const Case cases[] = {{true, 0xFFFF, true}, {true, 0x10000, false}, {false, 0, true}, {false, 0x10000, false}};
    for (const auto& c : cases) {
        auto connection = std::make_unique<RecordingConnection>();
        // The record takes ownership of the connection; this pointer stays valid because the
        // record lives until the end of the iteration.
        auto* seen = connection.get();
        OsBulkInterface interface(std::move(connection), 1, 0x82, 0x02, "S", "S");
        std::vector<std::uint8_t> buffer(c.length);
        // The IN call returns a byte count and the OUT call does not, so the first is converted to
        // give both branches one type.
        core::Result<> result = c.in ? core::Result<>(interface.controlIn(7, 0x1234, buffer.data(), c.length))
                                     : interface.controlOut(7, 0x1234, buffer.data(), c.length);
        if (!c.sent) {
            EXPECT_EQ(result.error(), std::errc::invalid_argument);
            // The length is refused before the backend is reached.
            EXPECT_TRUE(seen->setups.empty());
            continue;
        }
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(seen->setups.size(), 1u);
        const auto& s = seen->setups[0];
        // 0xA1 is a class request to an interface from device to host; 0x21 is the same without
        // the direction bit 0x80.
        EXPECT_EQ(s.requestType, c.in ? 0xA1 : 0x21);
        EXPECT_EQ(s.request, 7);
        EXPECT_EQ(s.value, 0x1234);
        EXPECT_EQ(s.index, 1) << "wIndex is the interface number";
        EXPECT_EQ(s.length, c.length);
    }
}

// One token is tried on two records that each lack the needed pipe. It stays idle because the pipe
// is checked before start() changes anything.
TEST(OsBulkInterfaceTokens, MissingPipeLeavesTokenUntouched) {
    OsBulkInterface outOnly(std::make_unique<RecordingConnection>(), 0, std::nullopt, 0x01, "S", "S");
    TransferToken token;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(outOnly.read(token, buffer.data(), 4).error(), std::errc::operation_not_supported);
    EXPECT_EQ(token.state(), 0);
    OsBulkInterface inOnly(std::make_unique<RecordingConnection>(), 0, 0x81, std::nullopt, "S", "S");
    EXPECT_EQ(inOnly.write(token, buffer.data(), 4).error(), std::errc::operation_not_supported);
    EXPECT_EQ(token.state(), 0);
}

TEST(OsBulkInterfaceTokens, FailedStartLeavesTokenIdle) {
    auto connection = std::make_unique<RecordingConnection>();
    connection->submitFailure = std::make_error_code(std::errc::no_such_device);
    OsBulkInterface interface(std::move(connection), 0, 0x81, 0x01, "S", "S");
    TransferToken token;
    std::array<std::uint8_t, 4> buffer{};
    EXPECT_EQ(interface.read(token, buffer.data(), 4).error(), std::errc::no_such_device);
    EXPECT_EQ(token.state(), 0);
    // Neither wait may block on a transfer that never began.
    EXPECT_EQ(interface.waitForCompletion(token).error(), std::errc::no_such_device);
    // A failed start is not tracked, so this wait finds an empty list and returns success rather
    // than the old error.
    EXPECT_TRUE(interface.waitForAnyCompletion());
    EXPECT_TRUE(interface.cancel(token));
}

// A device with one bulk IN and one bulk OUT pipe that takes every OUT transfer whole.
class SinkDevice final : public sim::usb::SimDevice {
public:
    // Interface 0 carries both pipes, which match the 0x81 and 0x01 the fixture passes to its
    // record.
    SinkDevice()
        : SimDevice(0x1234, 0x5678, "SINK",
                    {{0, 0xFF, 0, 0, {{0x81, EndpointType::Bulk, 512, 0}, {0x01, EndpointType::Bulk, 512, 0}}}}) {}
    // Adds up over calls, so the total is right whether a transfer arrives in one piece or
    // several.
    std::size_t received = 0;

protected:
    core::Result<std::uint32_t> handleBulkOut(std::uint8_t, std::span<const std::uint8_t> data) override {
        received += data.size();
        return static_cast<std::uint32_t>(data.size());
    }
};

// Gives each test an opened record on a freshly plugged SinkDevice.
class OsBulkInterfaceOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        bus->plug(device);
        auto records = bus->listDevices();
        ASSERT_TRUE(records);
        auto connection = bus->open(records->at(0));
        ASSERT_TRUE(connection);
        // The record is built directly rather than by openInterface, so the fixture has to claim
        // the interface itself.
        ASSERT_TRUE((*connection)->claimInterface(0));
        interface = OsBulkInterface(std::move(*connection), 0, 0x81, 0x01, "SINK", "SINK");
    }
    // Members are destroyed in reverse order: the record goes first and can end its transfers
    // while the device and the bus still exist.
    std::shared_ptr<sim::usb::SimBus> bus = sim::usb::SimBus::create();
    std::shared_ptr<SinkDevice> device = std::make_shared<SinkDevice>();
    OsBulkInterface interface;
};

TEST_F(OsBulkInterfaceOnSim, WriteCompletesWithCount) {
    // Far more than one 512-byte packet, yet it has to count as a single transfer with one
    // completion.
    std::vector<std::uint8_t> image(100000, 0x5A);
    TransferToken token;
    ASSERT_TRUE(interface.write(token, image.data(), static_cast<std::uint32_t>(image.size())));
    ASSERT_TRUE(interface.waitForCompletion(token));
    EXPECT_EQ(token.state(), 0);
    EXPECT_EQ(token.bytesTransferred(), image.size());
    EXPECT_EQ(device->received, image.size());
    // Collected: nothing is tracked any more, so wait-any returns at once.
    EXPECT_TRUE(interface.waitForAnyCompletion());
}

TEST_F(OsBulkInterfaceOnSim, CancelFromAnotherThreadEndsTheWait) {
    std::array<std::uint8_t, 64> buffer{};
    TransferToken token;
    ASSERT_TRUE(interface.read(token, buffer.data(), buffer.size()));
    EXPECT_NE(token.state(), 0);
    // The cancel may come before or after the main thread starts to wait; both orders must give
    // operation_canceled. The thread is declared after the token and joins before the token goes
    // away.
    std::jthread canceller([&] { EXPECT_TRUE(interface.cancel(token)); });
    EXPECT_EQ(interface.waitForCompletion(token).error(), std::errc::operation_canceled);
    EXPECT_EQ(token.state(), 0);
    EXPECT_TRUE(interface.cancel(token)) << "cancel on an idle token succeeds";
}

TEST_F(OsBulkInterfaceOnSim, WaitAnyReturnsForTheEndedToken) {
    std::array<std::array<std::uint8_t, 16>, 3> buffers{};
    std::array<TransferToken, 3> tokens;
    // Three reads are queued on the same pipe, so a single packet can end only one of them, and
    // the checks below expect the one started first.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        ASSERT_TRUE(interface.read(tokens[i], buffers[i].data(), 16));
    const std::array<std::uint8_t, 3> packet{1, 2, 3};
    std::jthread sender([&] { EXPECT_TRUE(bus->sendIn(*device, 0x81, packet)); });
    ASSERT_TRUE(interface.waitForAnyCompletion());
    sender.join();
    EXPECT_EQ(tokens[0].state(), 0);
    // The count is the 3 bytes that arrived, not the 16 that were asked for: a short packet ends
    // the read.
    EXPECT_EQ(tokens[0].bytesTransferred(), 3u);
    EXPECT_EQ(buffers[0][2], 3);
    // The other reads are still pending, which shows that the wait returned for one ended token
    // and did not need the rest.
    EXPECT_NE(tokens[1].state(), 0);
    // Level-triggered: the ended token keeps the wait from blocking.
    EXPECT_TRUE(interface.waitForAnyCompletion());
    // Collects the ended token and removes it from the tracked list.
    EXPECT_TRUE(interface.waitForCompletion(tokens[0]));
    // The remaining reads end with the record.
}

TEST_F(OsBulkInterfaceOnSim, UnplugEndsPendingReadAsGone) {
    std::array<std::uint8_t, 64> buffer{};
    TransferToken token;
    ASSERT_TRUE(interface.read(token, buffer.data(), buffer.size()));
    std::jthread unplugger([&] { bus->unplug(*device); });
    // This wait reports the failure but leaves it in the token, so the next line still gets the
    // same error.
    EXPECT_EQ(interface.waitForAnyCompletion().error(), std::errc::no_such_device);
    EXPECT_EQ(interface.waitForCompletion(token).error(), std::errc::no_such_device);
    // Joined before new transfers are tried, so that the unplug has fully returned by then.
    unplugger.join();
    // Later transfers fail at their start and leave the token idle.
    EXPECT_EQ(interface.read(token, buffer.data(), buffer.size()).error(), std::errc::no_such_device);
    EXPECT_EQ(token.state(), 0);
    std::uint8_t reply[8];
    // The record is still open, so the error comes from the connection and is not the
    // bad_file_descriptor of a closed record.
    EXPECT_EQ(interface.controlIn(1, 0, reply, 8).error(), std::errc::no_such_device);
}

TEST_F(OsBulkInterfaceOnSim, MovedFromRecordHoldsNothing) {
    std::array<std::uint8_t, 64> buffer{};
    TransferToken token;
    ASSERT_TRUE(interface.read(token, buffer.data(), buffer.size()));
    // Moved while a read is pending, so the token must keep working through the hub that now
    // belongs to the new record.
    OsBulkInterface moved(std::move(interface));
    EXPECT_FALSE(interface.isOpen());
    EXPECT_TRUE(interface.serial().empty());
    EXPECT_FALSE(interface.inPipe());
    // The token is still pending, but the missing device is noticed before the token is looked at,
    // so the error is not device_or_resource_busy.
    EXPECT_EQ(interface.read(token, buffer.data(), 4).error(), std::errc::bad_file_descriptor);
    // Without a hub there is nothing to wait for, so this returns at once although the moved read
    // is still pending.
    EXPECT_TRUE(interface.waitForAnyCompletion());
    // The pending read went along with the connection.
    EXPECT_TRUE(moved.isOpen());
    EXPECT_EQ(moved.serial(), "SINK");
    ASSERT_TRUE(moved.cancel(token));
    EXPECT_EQ(moved.waitForCompletion(token).error(), std::errc::operation_canceled);
}

TEST_F(OsBulkInterfaceOnSim, ClosingCancelsReadsInFlight) {
    std::array<std::uint8_t, 64> buffer{};
    TransferToken token;
    ASSERT_TRUE(interface.read(token, buffer.data(), buffer.size()));
    // Assigning a closed record makes the old one run close(), which cancels the read and waits
    // for its end. The token is therefore idle on the next line without a wait of its own.
    interface = OsBulkInterface();
    EXPECT_EQ(token.state(), 0);
}

}  // namespace
}  // namespace usb
