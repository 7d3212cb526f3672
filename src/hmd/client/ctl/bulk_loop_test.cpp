/*
 * Drives the bulk read loop with packets queued on simulated glasses and checks what reaches the
 * callbacks, the sensor processors and the tracker. Handling happens on the loop's own thread, so
 * the tests wait for a count or for the health flag to change before they assert. Since packets
 * are handled in order, a later packet that has arrived proves the earlier ones are done. The
 * failure tests drop the running interface and start another with a fault or a bad packet in its
 * way, then look at the logs.
 */
#include <gtest/gtest.h>

#include "hmd/client/ctl/test_support.h"

namespace hmd::client::testing {
namespace {

using sim::running::sensorDataPacket;
using sim::running::wandBlobsPacket;
using sim::running::wandReportPacket;
using WandState = UsbCtlInterface::WandState;

// The interface is already running when a test body begins. A test that needs a fault in place at
// start-up must reset ctl, arm the fault and call start() again; the new interface then has no
// wand state callback, so such a test cannot count on stateCount().
class BulkLoop : public CtlFixture {
protected:
    void SetUp() override {
        CtlFixture::SetUp();
        start();
        // This runs on the loop's thread while the test reads states from its own, hence the lock.
        // It is set after start() because that is what fills ctl.
        ctl->setWandStateCallback([this](const WandState& state) {
            std::lock_guard lock(mutex);
            states.push_back(state);
        });
    }

    std::size_t stateCount() {
        std::lock_guard lock(mutex);
        return states.size();
    }

    // The helper is static so that the capture-less lambdas in the failure cases can call it. The
    // sample times run from latest to earliest.
    static proto::WandReport0Packet report(std::uint8_t handle, std::uint8_t buttons = 0) {
        proto::WandReport0Packet r;
        r.wandHandle = handle;
        r.reportValue = 0x1122334455667788;
        r.buttons = buttons;
        r.stickX = 255;
        r.stickY = 128;
        r.trigger = 0;
        r.sampleTimeNs = {400, 300, 200, 100};
        return r;
    }

    // The caller must keep count within what centroids can hold, as the loop does not check it.
    // The default of 3 gives points (0, 0.2), (0.1, 0.2) and (0.2, 0.2).
    static proto::WandBlobs0Packet frame(std::int64_t timeNs, std::uint64_t count = 3) {
        proto::WandBlobs0Packet f;
        f.frameTimeNs = timeNs;
        f.count = count;
        for (std::uint64_t i = 0; i < count; ++i) f.centroids[i] = {0.1f * static_cast<float>(i), 0.2f};
        return f;
    }

    std::mutex mutex;
    std::vector<WandState> states;
};

TEST_F(BulkLoop, WandReportsBecomeWandStates) {
    tracking::WandPose pose;
    pose.orientation = Eigen::Quaternionf(0.5f, 0.5f, 0.5f, 0.5f);
    pose.position = {1, 2, 3};
    tracker->setPose(pose);
    glasses->queuePacket(wandReportPacket(report(4, 0x81)));
    // The pose is read when the report is handled, not when it is queued, so the first state must
    // be in before the pose is taken away.
    waitUntil([&] { return stateCount() == 1; });
    tracker->setPose(std::nullopt);
    glasses->queuePacket(wandReportPacket(report(4)));
    waitUntil([&] { return stateCount() == 2; });

    // Locked only after the last wait: stateCount() takes the same non-recursive mutex and would
    // deadlock under this lock.
    std::lock_guard lock(mutex);
    const auto& first = states[0];
    EXPECT_EQ(first.wandHandle, 4);
    EXPECT_EQ(first.reportValue, 0x1122334455667788u);
    // 0x81 has bits 7 and 0 set. The handler's bit order is 7, 6, 5, 0, 1, 2, 3, 4, so bit 7 lands
    // at index 0 and bit 0 at index 3.
    EXPECT_EQ(first.buttons, (std::array<bool, 8>{true, false, false, true, false, false, false, false}));
    EXPECT_NEAR(first.stickX, 0.9999923f, 2e-6);
    EXPECT_NEAR(first.stickY, 0.0039477f, 2e-6);
    EXPECT_EQ(first.trigger, 0);
    EXPECT_TRUE(first.poseValid);
    EXPECT_TRUE(first.pose.orientation.coeffs().isApprox(pose.orientation.coeffs()));
    EXPECT_EQ(first.pose.position, pose.position);

    const auto& second = states[1];
    EXPECT_FALSE(second.poseValid);
    // Without a pose the handler fills in a quaternion of four zeros, not the identity, so users
    // must check poseValid before rotating by it.
    EXPECT_EQ(second.pose.orientation.coeffs(), Eigen::Vector4f::Zero());
    EXPECT_EQ(second.pose.position, Eigen::Vector3f::Zero());
    // The calibration is kept per wand: the second report widened it again.
    EXPECT_GT(second.stickX, 0.99f);

    const auto reports = tracker->reports();
    ASSERT_EQ(reports.size(), 2u);
    // The tracker is given the decoded report with its raw stick values; calibration shows only in
    // the wand state.
    EXPECT_EQ(reports[0], report(4, 0x81));
}

TEST_F(BulkLoop, WithoutAWandStateCallbackTheTrackerStillSeesReports) {
    ctl->setWandStateCallback({});
    // Handles cycle through 0, 1 and 2, giving 14, 13 and 13 reports. The tracker is called before
    // the callback is looked up, so an empty callback costs it nothing.
    for (int i = 0; i < 40; ++i) glasses->queuePacket(wandReportPacket(report(static_cast<std::uint8_t>(i % 3))));
    waitUntil([&] { return tracker->reports().size() == 40; });
    EXPECT_EQ(stateCount(), 0u);
}

TEST_F(BulkLoop, BlobFramesReachTheTrackerAndAnOversizedOneIsDropped) {
    // The packet is patched from an empty frame because frame() itself could not store so many
    // centroids. The count sits low byte first: 44 in byte 37 and 1 in byte 38 make 44 + 256 =
    // 300.
    auto oversized = wandBlobsPacket(frame(20, 0));
    // 300 centroids: more than a frame can hold.
    oversized[37] = 300 & 0xFF;
    oversized[38] = 300 >> 8;
    // Grows the packet by 2400 bytes, 8 for each claimed centroid.
    oversized.resize(oversized.size() + 300 * 8);
    glasses->queuePacket(wandBlobsPacket(frame(10)));
    glasses->queuePacket(oversized);
    glasses->queuePacket(wandBlobsPacket(frame(30)));
    waitUntil([&] { return tracker->frames().size() == 2; });
    EXPECT_EQ(tracker->frames(), (std::vector<std::int64_t>{10, 30}));
    EXPECT_TRUE(logs.contains("error decoding wand blobs packet"));
    // A frame that does not decode is logged and swallowed, so the loop lives on to deliver frame
    // 30. A tracker error on a frame, by contrast, ends the loop.
    EXPECT_TRUE(ctl->bulkReadsHealthy());
}

TEST_F(BulkLoop, SensorDataAndLogRecordsReachTheirCallbacksInOrder) {
    std::vector<std::pair<char, std::vector<std::uint8_t>>> received;
    auto keep = [&](char kind) {
        return [&, kind](const std::uint8_t* data, std::size_t size) {
            std::lock_guard lock(mutex);
            received.push_back({kind, {data, data + size}});
        };
    };
    ctl->setSensorDataCallback(keep('s'));
    ctl->setLogDataCallback(keep('l'));
    const auto record = sim::ctl::buildSampleRecord(sim::ctl::schema::SensorDataPayload::TextLogRecord, 5);
    const std::vector<std::uint8_t> bytes(record.data(), record.data() + record.size());
    glasses->queuePacket(sensorDataPacket(bytes));
    auto log = sensorDataPacket(bytes);
    // Only the leading type byte tells the two kinds apart. The loop strips it before the
    // callback, which is why both kinds must arrive equal to the bare record.
    log[0] = static_cast<std::uint8_t>(proto::BulkPacketType::LogData0);
    glasses->queuePacket(log);
    glasses->queuePacket(sensorDataPacket(bytes));
    waitUntil([&] {
        std::lock_guard lock(mutex);
        return received.size() == 3;
    });
    // An empty callable stops the calls from the next packet on.
    ctl->setSensorDataCallback({});
    glasses->queuePacket(sensorDataPacket(bytes));
    // This log packet follows the sensor packet that must be ignored. Once it arrives as the
    // fourth entry, the ignored one has already been passed over.
    glasses->queuePacket(log);
    waitUntil([&] {
        std::lock_guard lock(mutex);
        return received.size() == 4;
    });
    std::lock_guard lock(mutex);
    std::string kinds;
    for (const auto& [kind, data] : received) {
        kinds += kind;
        EXPECT_EQ(data, bytes);
    }
    EXPECT_EQ(kinds, "slsl");
}

// Counts what the dispatch hands to it.
class CountingProcessor final : public sensors::recording::SensorDataProcessor {
public:
    core::Result<> onTextLogRecord(const sensors::recording::schema::TextLogRecord*) override {
        ++textLogs;
        return {};
    }
    // Atomic because the loop's thread counts while the test polls.
    std::atomic<int> textLogs{0};
};

TEST_F(BulkLoop, ASensorProcessorAloneTakesTheLogPacketsToo) {
    const auto record = sim::ctl::buildSampleRecord(sim::ctl::schema::SensorDataPayload::TextLogRecord, 5);
    auto data = sensorDataPacket({record.data(), record.size()});
    auto log = data;
    log[0] = static_cast<std::uint8_t>(proto::BulkPacketType::LogData0);

    auto sensor = std::make_shared<CountingProcessor>();
    ctl->setSensorDataProcessors(sensor, nullptr);
    glasses->queuePacket(data);
    glasses->queuePacket(log);
    waitUntil([&] { return sensor->textLogs == 2; });

    // A log processor alone leaves sensor-data packets unprocessed.
    auto logOnly = std::make_shared<CountingProcessor>();
    ctl->setSensorDataProcessors(nullptr, logOnly);
    glasses->queuePacket(data);
    glasses->queuePacket(log);
    // The wand report acts as a fence: once its state arrives, both packets before it have been
    // handled, so the unchanged sensor count means something.
    glasses->queuePacket(wandReportPacket(report(1)));
    waitUntil([&] { return stateCount() == 1; });
    EXPECT_EQ(logOnly->textLogs, 1);
    EXPECT_EQ(sensor->textLogs, 2);
}

TEST_F(BulkLoop, AFailedPacketEndsTheLoopAndClearsTheHealthFlag) {
    struct Case {
        const char* name;
        // The lambdas capture nothing, so the glasses and tracker they act on are passed in at the
        // call.
        std::function<void(sim::running::RunningGlasses&, RecordingTracker&)> send;
        // Listed from the place where the failure arose outwards; each caller adds its own line as
        // the error passes through.
        std::vector<const char*> lines;
    };
    const Case cases[] = {
        {"type 5", [](sim::running::RunningGlasses& g, [[maybe_unused]] RecordingTracker& tr) { g.queuePacket({5, 1, 2}); },
         {"BULK DECODE FAILED", "error decoding bulk in packet type", "error handling bulk packet"}},
        {"empty packet", [](sim::running::RunningGlasses& g, [[maybe_unused]] RecordingTracker& tr) { g.queuePacket({}); },
         {"error decoding bulk in packet type", "error handling bulk packet"}},
        {"90-byte wand report",
         [](sim::running::RunningGlasses& g, [[maybe_unused]] RecordingTracker& tr) {
             auto packet = wandReportPacket(report(1));
             packet.resize(90);
             g.queuePacket(packet);
         },
         {"error decoding wand report packet", "error handling wand report packet", "error handling bulk packet"}},
        {"tracker failing on a frame",
         [](sim::running::RunningGlasses& g, [[maybe_unused]] RecordingTracker& tr) {
             tr.failFrames(std::make_error_code(std::errc::invalid_argument));
             g.queuePacket(wandBlobsPacket(frame(5)));
         },
         {"error processing wand blobs", "error handling wand blobs packet", "error handling bulk packet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The interface goes first so that no loop is taking packets while the queue is emptied.
        ctl.reset();
        // The previous case's report may still wait if its loop ended first.
        glasses->discardQueuedPackets();
        start();
        logs.clear();
        c.send(*glasses, *tracker);
        glasses->queuePacket(wandReportPacket(report(2)));
        // The flag is cleared only after runBulkReads() has returned, so by now the expected lines
        // have been logged.
        waitUntil([&] { return !ctl->bulkReadsHealthy(); });
        for (const auto* line : c.lines) EXPECT_TRUE(logs.contains(line)) << line;
        // The report behind the bad packet is never handled.
        glasses->deliver(*bus);
        bus->drain();
        EXPECT_TRUE(tracker->reports().empty());
    }
}

// A receive that fails for any reason but the glasses leaving ends the loop with
// the failure logged where it arose.
TEST_F(BulkLoop, ReceiveFailuresEndTheLoopAndClearTheHealthFlag) {
    const auto ioError = std::make_error_code(std::errc::io_error);
    enum class When { BeforeStart, Running };
    struct Case {
        const char* name;
        // A submit fault has to be armed before start(), since the loop submits its receives
        // straight away. Failing a pending receive needs one to exist, so that fault comes after.
        When when;
        std::function<void()> fault;
        bool packet;
        const char* line;
    };
    // In the last case the kBulkReceives argument lets the initial submissions through, so the
    // fault strikes the first resubmission, that of buffer 0.
    const Case cases[] = {
        {"first receive cannot start", When::BeforeStart, [&] { bus->failBulkInSubmit(*glasses, 0x81, ioError); },
         false, "error submitting receive request for bulk buffer 0"},
        {"a receive ends in failure", When::Running,
         [&] { waitUntil([&] { return bus->failPendingIn(*glasses, 0x81, ioError); }); }, false,
         "waitForAnyCompletion failed"},
        {"receive cannot start again after a packet", When::BeforeStart,
         [&] { bus->failBulkInSubmit(*glasses, 0x81, ioError, UsbCtlInterface::kBulkReceives); }, true,
         "error re-submitting receive request for bulk buffer 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ctl.reset();
        glasses->discardQueuedPackets();
        logs.clear();
        if (c.when == When::BeforeStart) c.fault();
        start();
        if (c.when == When::Running) c.fault();
        // A buffer is resubmitted only after its packet was handled, so that case needs a packet
        // to reach its fault.
        if (c.packet) glasses->queuePacket(wandReportPacket(report(1)));
        waitUntil([&] { return !ctl->bulkReadsHealthy(); });
        // Level 3 is the level of a logged failure here; the unplug tests below call a shutdown
        // quiet when every line stays under it.
        EXPECT_EQ(logs.levelOf(c.line), 3) << c.line;
    }
}

TEST_F(BulkLoop, UnpluggingEndsBothThreadsQuietly) {
    glasses->queuePacket(wandReportPacket(report(1)));
    waitUntil([&] { return stateCount() == 1; });
    logs.clear();
    // The callback runs before its buffer is resubmitted, so the unplug may meet either the
    // resubmission or the next wait. Both return no_such_device without logging.
    bus->unplug(*glasses);
    waitUntil([&] { return !ctl->bulkReadsHealthy(); });
    // The clock thread's next exchange finds the glasses gone.
    timing->advance(std::chrono::seconds(1));
    ctl.reset();
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, 3u) << line.text;
}

TEST_F(BulkLoop, GlassesGoneBeforeTheFirstReceiveEndTheLoopQuietly) {
    ctl.reset();
    logs.clear();
    // Makes the very first submission report the glasses gone, so the loop body is never entered,
    // yet the health flag must still be cleared.
    bus->failBulkInSubmit(*glasses, 0x81, std::make_error_code(std::errc::no_such_device));
    start();
    waitUntil([&] { return !ctl->bulkReadsHealthy(); });
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, 3u) << line.text;
}

TEST_F(BulkLoop, UnpluggingWhileAPacketIsHandledEndsTheLoopQuietly) {
    // The receive that took the packet cannot be submitted again.
    ctl->setWandStateCallback([this](const WandState&) { bus->unplug(*glasses); });
    logs.clear();
    glasses->queuePacket(wandReportPacket(report(1)));
    waitUntil([&] { return !ctl->bulkReadsHealthy(); });
    for (const auto& line : logs.lines()) EXPECT_LT(line.level, 3u) << line.text;
    ctl->setWandStateCallback({});
}

}  // namespace
}  // namespace hmd::client::testing
