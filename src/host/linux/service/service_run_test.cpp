// The service as systemd runs it: the real executable with its folders in a
// temporary place, a stand-in notification socket, and raw clients on its pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "hmd/client/boot_test_support.h"
#include "hmd/client/ctl/usb_ctl_interface.h"
#include "hmd/client/discover.h"
#include "host/linux/service/devices.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"
#include "host/linux/service/service_runner.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/service_core.h"
#include "sim/world/world.h"
#include "utils/pipe/error.h"
#include "utils/pipe/pipe.h"
#include "utils/usb/device_id/device_id.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using core::testing::readFile;
using core::testing::TempDir;
using utils::pipe::Pipe;

constexpr std::chrono::milliseconds kWait{3000};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer the resident size is mostly the sanitizer's (quarantine,
// shadow memory, thread histories) and grows with churn; LeakSanitizer checks
// real leaks when the service exits.
constexpr bool kCheckMemory = false;
#else
constexpr bool kCheckMemory = true;
#endif
constexpr long kMemoryMarginKb = 4 * 1024;

std::vector<std::uint8_t> request(std::uint16_t id, std::uint32_t major = 0) {
    std::vector<std::uint8_t> bytes(proto::PacketHeader::kSize);
    proto::encodeHeader({{major, 1, 0}, 0, 0, id}, bytes.data());
    return bytes;
}

class ServiceRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& d : {runtime, state, logs}) std::filesystem::create_directories(d);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        core::paths::setRuntimeDir(runtime);
        ASSERT_TRUE(notifications.bound());
    }
    void TearDown() override {
        core::paths::setRuntimeDir({});
        core::paths::setStateDir({});
    }

    // Without simulated devices the service watches the real USB bus.
    void start(const std::string& simDevices = {}) {
        ASSERT_EQ(service.spawn(QUORVANE_SERVICE_EXE, {},
                                {{"QUORVANE_RUNTIME_DIR", runtime.string()},
                                 {"QUORVANE_STATE_DIR", state.string()},
                                 {"QUORVANE_LOG_DIR", logs.string()},
                                 {"NOTIFY_SOCKET", notifications.path().string()},
                                 {"QUORVANE_USB", simDevices.empty() ? "" : "sim"},
                                 {"QUORVANE_USB_SIM", simDevices}},
                                dir.path() / "stdout", dir.path() / "stderr"),
                  0);
        const auto seen = notifications.until("READY=1\nSTATUS=Running", 10s);
        ASSERT_THAT(seen, Contains("READY=1\nSTATUS=Running")) << readFile(logs / "service.log");
        reports.insert(reports.end(), seen.begin(), seen.end());
    }
    // SIGTERM, then the reports until the stopped one and the exit status.
    std::optional<int> stop() {
        EXPECT_TRUE(service.signal(SIGTERM));
        const auto seen = notifications.until("STATUS=Stopped", 10s);
        reports.insert(reports.end(), seen.begin(), seen.end());
        return service.waitExit(10s);
    }

    std::vector<std::uint8_t> transact(Pipe& p, const std::vector<std::uint8_t>& message) {
        EXPECT_TRUE(p.write(message.data(), message.size(), kWait));
        std::vector<std::uint8_t> buffer(16384);
        auto n = p.read(buffer.data(), buffer.size(), kWait);
        if (!n) return {};
        buffer.resize(*n);
        return buffer;
    }
    // The serials of the service's device list, with their kinds.
    std::map<std::string, std::uint8_t> connectedDevices(Pipe& p) {
        const auto reply = transact(p, request(proto::kGetConnectedDevices));
        proto::GetConnectedDevices0Packet list;
        if (reply.size() < proto::PacketHeader::kSize ||
            !proto::decodeGetConnectedDevices0Packet(std::span(reply).subspan(proto::PacketHeader::kSize), list)) {
            ADD_FAILURE() << "no device list";
            return {};
        }
        std::map<std::string, std::uint8_t> kinds;
        for (std::size_t i = 0; i < list.count; ++i) kinds[list.devices[i].id.data()] = list.devices[i].type;
        return kinds;
    }
    static bool closedByServer(Pipe& p) {
        std::uint8_t b[32];
        auto n = p.read(b, sizeof b, kWait);
        return !n && n.error() == utils::pipe::Error::Disconnected;
    }

    TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path logs = dir.path() / "logs";
    test::NotifyListener notifications{dir.path() / "notify"};
    test::ServiceChild service;
    std::vector<std::string> reports;
};

struct ErrorReply {
    std::uint16_t requestId;
    std::uint64_t code;
    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
    friend std::ostream& operator<<(std::ostream& os, const ErrorReply& r) {
        return os << "{id " << r.requestId << ", code " << r.code << "}";
    }
};

ErrorReply errorReply(const std::vector<std::uint8_t>& reply) {
    if (reply.size() != proto::kErrorReplySize) return {0xffff, 0};
    const auto header = proto::decodeHeader(reply.data());
    EXPECT_EQ(header.version, proto::kProtocolVersion);
    EXPECT_EQ(header.flags, proto::PacketHeader::kErrorFlag);
    return {header.requestId, proto::decodeErrorReplyCode(reply.data())};
}

TEST_F(ServiceRunTest, AnswersProtocolErrorsAndStopsInOrderOnSigterm) {
    core::testing::writeFile(logs / "service.log", "line of the previous run\n");
    start();
    auto broadcast = test::connectWithRetry("QuorvaneBroadcast");
    ASSERT_TRUE(broadcast);

    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    EXPECT_EQ(errorReply(transact(*client, request(0x4242))), (ErrorReply{0x4242, 3}));
    EXPECT_EQ(errorReply(transact(*client, request(0x4243))), (ErrorReply{0x4243, 3})) << "the connection goes on";

    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        ErrorReply expected;
    };
    const Case closing[] = {
        {"major version 1", request(0x20, 1), {0, 1}},
        {"short message", std::vector<std::uint8_t>(10, 0), {0, 2}},
    };
    for (const auto& c : closing) {
        SCOPED_TRACE(c.name);
        auto other = test::connectWithRetry("QuorvaneUnicast");
        ASSERT_TRUE(other);
        EXPECT_EQ(errorReply(transact(*other, c.message)), c.expected);
        EXPECT_TRUE(closedByServer(*other));
    }

    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(closedByServer(*client));
    EXPECT_TRUE(closedByServer(*broadcast));
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[0], "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(reports[1], "READY=1\nSTATUS=Running");
    EXPECT_EQ(reports[2], "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_THAT(reports, Contains("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=1500000"));
    EXPECT_EQ(reports.back(), "STATUS=Stopped");

    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, Not(HasSubstr("previous run")));
    const auto started = log.find("] Service Started\n");
    const auto requested = log.find("] Service stop requested\n");
    const auto stopped = log.find("] Service stopped\n");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(requested, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, requested);
    EXPECT_LT(requested, stopped);
}

TEST_F(ServiceRunTest, ListsTheSimulatedDevicesItRunsOn) {
    start("bootloader:QV0001,glasses:QV0002");
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    EXPECT_EQ(connectedDevices(*client), (std::map<std::string, std::uint8_t>{
                                             {"QV0001", static_cast<std::uint8_t>(usb::DeviceKind::HmdBootloader)},
                                             {"QV0002", static_cast<std::uint8_t>(usb::DeviceKind::Hmd)}}));
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServiceRunTest, ManyClientsGetEveryReplyWithoutThreadOrMemoryGrowth) {
    start();
    constexpr int kClients = 64;
    const long idleThreads = service.statusField("Threads");
    // Ended client threads leave the process soon after their client.
    const auto threadsOnceIdle = [&] {
        for (int i = 0; i < 400 && service.statusField("Threads") > idleThreads; ++i) std::this_thread::sleep_for(5ms);
        return service.statusField("Threads");
    };
    // A first round grows the thread stacks and buffers a round needs; the
    // second must not grow anything further.
    const auto warmUp = test::runLoad(kClients, 300ms);
    ASSERT_EQ(warmUp.failedClients, 0u);
    EXPECT_LE(threadsOnceIdle(), idleThreads);
    const long memoryBefore = service.statusField("VmRSS");

    const auto figures = test::runLoad(kClients, 2s);
    EXPECT_EQ(figures.failedClients, 0u);
    EXPECT_GT(figures.requests, static_cast<std::uint64_t>(kClients));
    EXPECT_EQ(figures.replies, figures.requests);
    EXPECT_EQ(figures.mismatched, 0u);

    EXPECT_LE(threadsOnceIdle(), idleThreads);
    if (kCheckMemory) {
        EXPECT_LE(service.statusField("VmRSS"), memoryBefore + kMemoryMarginKb) << "kB";
    }
    EXPECT_EQ(stop(), 0);
}


// Glasses in their bootloader with two moving wands, from the executable's
// device list to wand states. No module of the service boots glasses yet, so
// the boot flow runs here, through the transport the service entry makes for
// the same environment, under a service core of this process that serves its
// device list; then the running glasses' control interface gives wand states
// whose poses follow the wands' true motion.
TEST_F(ServiceRunTest, BootedSimulatedGlassesGiveWandStatesThatFollowTheTruth) {
    constexpr const char* kWorld = "bootloader:QV0001:wands=2";
    constexpr auto kBootloader = static_cast<std::uint8_t>(usb::DeviceKind::HmdBootloader);
    constexpr auto kHmd = static_cast<std::uint8_t>(usb::DeviceKind::Hmd);
    start(kWorld);
    {
        auto client = test::connectWithRetry("QuorvaneUnicast");
        ASSERT_TRUE(client);
        const auto listed = connectedDevices(*client);
        for (const auto& [serial, kind] : listed) std::printf("quorvane-service lists %s, kind %u\n", serial.c_str(), kind);
        EXPECT_EQ(listed, (std::map<std::string, std::uint8_t>{{"QV0001", kBootloader}}));
    }
    EXPECT_EQ(stop(), 0);

    ::setenv("QUORVANE_USB", "sim", 1);
    ::setenv("QUORVANE_USB_SIM", kWorld, 1);
    auto usb = makeUsbAccess(UsbEnvironment::fromProcess());
    ::unsetenv("QUORVANE_USB");
    ::unsetenv("QUORVANE_USB_SIM");
    ASSERT_TRUE(usb);
    auto bus = std::dynamic_pointer_cast<sim::usb::SimBus>(usb->transport);
    ASSERT_TRUE(bus);
    core::paths::setStateDir(state);
    ServiceCore::Options coreOptions;
    coreOptions.usbTransport = usb->transport;
    coreOptions.unicastPipe = "QuorvaneWorldUnicast";
    coreOptions.broadcastPipe = "QuorvaneWorldBroadcast";
    ServiceCore serviceCore(coreOptions);
    ServiceControl control{[](const ServiceStatus&) {}};
    ServiceMainOptions mainOptions;
    mainOptions.core = &serviceCore;
    mainOptions.pollInterval = 20ms;
    mainOptions.makeMonitor = [&usb]() -> core::Result<std::unique_ptr<DeviceMonitor>> { return std::move(usb->monitor); };
    std::jthread runner([&] { serviceMain(control, mainOptions); });
    // Also when a check fails: the runner's join waits for the stopped core.
    struct StopOnExit {
        ServiceControl& control;
        ~StopOnExit() { onStopControl(control); }
    } stopOnExit{control};
    auto client = test::connectWithRetry("QuorvaneWorldUnicast");
    ASSERT_TRUE(client);
    EXPECT_EQ(connectedDevices(*client), (std::map<std::string, std::uint8_t>{{"QV0001", kBootloader}}));

    {
        auto booted = hmd::client::testing::bootWithoutWaits(*usb->transport, "QV0001");
        ASSERT_TRUE(booted) << booted.error().message();
    }
    std::map<std::string, std::uint8_t> listed;
    for (int i = 0; i < 500 && listed != std::map<std::string, std::uint8_t>{{"QV0001", kHmd}}; ++i) {
        std::this_thread::sleep_for(10ms);
        listed = connectedDevices(*client);
    }
    EXPECT_EQ(listed, (std::map<std::string, std::uint8_t>{{"QV0001", kHmd}})) << "the core saw the glasses come up";

    std::shared_ptr<sim::world::WorldGlasses> glasses;
    for (const auto& d : bus->devices())
        if (auto g = std::dynamic_pointer_cast<sim::world::WorldGlasses>(d)) glasses = g;
    ASSERT_TRUE(glasses);
    struct State {
        std::uint8_t handle;
        std::int64_t timeNs;
        std::optional<hmd::tracking::WandPose> pose;
    };
    std::mutex mutex;
    std::vector<State> states;
    auto ctl = hmd::client::discoverBySerial<hmd::client::UsbCtlInterface>(*usb->transport, hmd::client::kCtlInterface,
                                                                          "QV0001");
    ASSERT_TRUE(ctl);
    (*ctl)->setWandStateCallback([&](const hmd::client::UsbCtlInterface::WandState& s) {
        std::lock_guard lock(mutex);
        // The simulated glasses' report value is the time of the report's newest sample.
        states.push_back({s.wandHandle, static_cast<std::int64_t>(s.reportValue),
                          s.poseValid ? std::optional(s.pose) : std::nullopt});
    });
    auto wands = (*ctl)->sendGetWandDescriptions();
    ASSERT_TRUE(wands);
    ASSERT_EQ(wands->size(), 2u);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Short and unchecked under a sanitizer: the tracker there may not keep up
    // with the glasses' real time, and its start-up transient outweighs the rest.
    constexpr std::int64_t kMotionNs = 1'500'000'000;
    constexpr bool kFullRun = false;
#else
    constexpr std::int64_t kMotionNs = 5'000'000'000;
    constexpr bool kFullRun = true;
#endif
    constexpr std::int64_t kMotionStartNs = sim::world::WorldGlasses::kDeviceStartNs + sim::world::WorldGlasses::kRestNs;
    const auto reached = [&](std::int64_t until) {
        std::lock_guard lock(mutex);
        std::map<std::uint8_t, std::int64_t> latest;
        for (const auto& s : states) latest[s.handle] = std::max(latest[s.handle], s.timeNs);
        return latest[1] >= until && latest[2] >= until;
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::nanoseconds(kMotionNs) + 30s;
    while (!reached(kMotionStartNs + kMotionNs) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(20ms);
    (*ctl)->setWandStateCallback({});
    EXPECT_TRUE((*ctl)->bulkReadsHealthy());
    ctl->reset();

    struct Figures {
        std::int64_t firstPoseNs = -1;
        double positionSquares = 0;
        double angleSquares = 0;
        std::size_t states = 0;
        std::size_t poses = 0;
    };
    std::map<std::uint8_t, Figures> figures;
    {
        std::lock_guard lock(mutex);
        for (const auto& s : states) {
            auto& f = figures[s.handle];
            ++f.states;
            if (!s.pose) continue;
            const auto truth = glasses->truePose(s.handle, s.timeNs);
            ASSERT_TRUE(truth);
            if (f.firstPoseNs < 0) f.firstPoseNs = s.timeNs;
            f.positionSquares += (s.pose->position - truth->position).cast<double>().squaredNorm();
            const double angle = s.pose->orientation.cast<double>().angularDistance(truth->orientation.cast<double>());
            f.angleSquares += angle * angle;
            ++f.poses;
        }
    }
    std::printf("glasses dropped %zu bulk packets\n", glasses->droppedPackets());
    for (std::uint8_t handle : {1, 2}) {
        SCOPED_TRACE(int{handle});
        const auto& f = figures[handle];
        EXPECT_GT(f.states, 0u);
        const double poses = static_cast<double>(std::max<std::size_t>(f.poses, 1));
        const double positionRmseMm = 1e3 * std::sqrt(f.positionSquares / poses);
        const double angleRmseDeg = std::sqrt(f.angleSquares / poses) * 180.0 / M_PI;
        std::printf("wand %u through the service's transport: %zu states, RMSE %.2f mm %.3f deg over %zu poses\n",
                    unsigned{handle}, f.states, positionRmseMm, angleRmseDeg, f.poses);
        if (!kFullRun) continue;
        ASSERT_GT(f.poses, f.states / 2);
        EXPECT_LE(f.firstPoseNs - kMotionStartNs, 1'500'000'000);
        EXPECT_LE(positionRmseMm, 5.0);
        EXPECT_LE(angleRmseDeg, 1.0);
    }
}

}  // namespace
}  // namespace host::service
