// The service as systemd runs it: the real executable with its folders in a
// temporary place, a stand-in notification socket, and raw clients on its pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "core/eventually.h"
#include "core/paths.h"
#include "core/temp_dir.h"
#include "hmd/client/boot_test_support.h"
#include "hmd/client/ctl/usb_ctl_interface.h"
#include "hmd/client/discover.h"
#include "hmd/firmware/images.h"
#include "host/linux/service/devices.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_child.h"
#include "host/linux/service/service_runner.h"
#include "host/linux/service/world_core.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "host/service/builtin/plugdetect.h"
#include "host/service/module_utils/upload_test.h"
#include "host/service/service_core.h"
#include "sim/world/world.h"
#include "utils/pipe/error.h"
#include "utils/pipe/listeners_test.h"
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
using core::testing::writeFile;
using utils::pipe::Pipe;

constexpr std::chrono::milliseconds kWait{3000};

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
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
    void spawn(const std::string& simDevices = {}, const test::ChildLimits& limits = {}, bool underSystemd = true) {
        ASSERT_EQ(service.spawn(QUORVANE_SERVICE_EXE, {},
                                {{"QUORVANE_RUNTIME_DIR", runtime.string()},
                                 {"QUORVANE_STATE_DIR", state.string()},
                                 {"QUORVANE_LOG_DIR", logs.string()},
                                 {"NOTIFY_SOCKET", underSystemd ? notifications.path().string() : ""},
                                 {"QUORVANE_USB", simDevices.empty() ? "" : "sim"},
                                 {"QUORVANE_USB_SIM", simDevices},
                                 {"QUORVANE_MAX_CONNECTIONS_PER_USER", connectionsPerUser}},
                                dir.path() / "stdout", dir.path() / "stderr", limits),
                  0);
    }
    void start(const std::string& simDevices = {}, const test::ChildLimits& limits = {}) {
        spawn(simDevices, limits);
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

    std::vector<std::uint8_t> transact(Pipe& p, const std::vector<std::uint8_t>& message,
                                       std::chrono::milliseconds wait = kWait) {
        EXPECT_TRUE(p.write(message.data(), message.size(), wait));
        std::vector<std::uint8_t> buffer(16384);
        auto n = p.read(buffer.data(), buffer.size(), wait);
        if (!n) {
            ADD_FAILURE() << "no reply: " << n.error().message() << "\n" << readFile(logs / "service.log");
            return {};
        }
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
    // Waits until the service's log holds the text.
    bool logSays(const std::string& text) {
        const auto giveUp = std::chrono::steady_clock::now() + 30s;
        while (readFile(logs / "service.log").find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > giveUp) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    static bool closedByServer(Pipe& p) {
        std::uint8_t b[32];
        auto n = p.read(b, sizeof b, kWait);
        return !n && n.error() == utils::pipe::Error::Disconnected;
    }
    // A broadcast listener may hear broadcasts before the end: every client
    // that leaves is announced as a change of the HMD locks.
    static bool closedAfterBroadcasts(Pipe& p) {
        std::uint8_t b[256];
        for (int heard = 0; heard < 100; ++heard) {
            auto n = p.read(b, sizeof b, kWait);
            if (!n) return n.error() == utils::pipe::Error::Disconnected;
        }
        return false;
    }

    TempDir dir;
    std::filesystem::path runtime = dir.path() / "run";
    std::filesystem::path state = dir.path() / "state";
    std::filesystem::path logs = dir.path() / "logs";
    test::NotifyListener notifications{dir.path() / "notify"};
    test::ServiceChild service;
    std::vector<std::string> reports;
    // The clients of these tests all run as this one user.
    std::string connectionsPerUser;
};

// A request naming a pair of glasses by serial.
std::vector<std::uint8_t> serialRequest(std::uint16_t id, const std::string& serial) {
    proto::GenericSerial0Packet packet;
    proto::setText(packet.serial, serial);
    std::vector<std::uint8_t> payload(64);
    const auto written = proto::encodeGenericSerial0Packet(payload, packet);
    EXPECT_TRUE(written);
    payload.resize(written ? *written : 0);
    return proto::requestMessage(id, payload);
}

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
    EXPECT_TRUE(closedAfterBroadcasts(*broadcast));
    ASSERT_GE(reports.size(), 5u);
    EXPECT_EQ(reports[0], "STATUS=Starting\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_EQ(reports[1], "READY=1\nSTATUS=Running");
    EXPECT_EQ(reports[2], "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=3000000");
    EXPECT_THAT(reports, Contains("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=1500000"));
    EXPECT_EQ(reports.back(), "STATUS=Stopped");

    const std::string log = readFile(logs / "service.log");
    const auto previous = log.find("line of the previous run\n");
    const auto started = log.find("] Service Started\n");
    EXPECT_EQ(previous, 0u) << log;
    const auto requested = log.find("] Service stop requested\n");
    const auto stopped = log.find("] Service stopped\n");
    ASSERT_NE(started, std::string::npos) << log;
    ASSERT_NE(requested, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(started, requested);
    EXPECT_LT(requested, stopped);
}

TEST_F(ServiceRunTest, ListsTheSimulatedDevicesItRunsOn) {
    // A bootloader whose boot never gets done stays listed as one.
    start("bootloader:QV0001:error,glasses:QV0002");
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    EXPECT_EQ(connectedDevices(*client), (std::map<std::string, std::uint8_t>{
                                             {"QV0001", static_cast<std::uint8_t>(usb::DeviceKind::HmdBootloader)},
                                             {"QV0002", static_cast<std::uint8_t>(usb::DeviceKind::Hmd)}}));
    EXPECT_EQ(stop(), 0);
}

TEST_F(ServiceRunTest, ManyClientsGetEveryReplyWithoutThreadOrMemoryGrowth) {
    connectionsPerUser = "256";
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

std::vector<std::uint8_t> integerSetting(const std::string& key, std::uint64_t value) {
    proto::Setting0Packet p;
    proto::setText(p.key, key);
    p.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
    p.integerValue = value;
    std::vector<std::uint8_t> bytes(539);
    EXPECT_TRUE(proto::encodeSetting0Packet(bytes, p));
    return bytes;
}

// Served: the device list comes back.
bool servesDeviceList(Pipe& client, std::chrono::milliseconds wait) {
    const auto m = request(proto::kGetConnectedDevices);
    if (!client.write(m.data(), m.size(), wait)) return false;
    std::vector<std::uint8_t> buffer(16384);
    auto n = client.read(buffer.data(), buffer.size(), wait);
    return n && *n > proto::PacketHeader::kSize && proto::decodeHeader(buffer.data()).requestId == proto::kGetConnectedDevices;
}

// The time from connecting to a new client's first reply, the best of three
// clients one after the other, so that one scheduling hiccup of a loaded
// machine does not count; none when one of them is not served.
std::optional<std::chrono::milliseconds> firstReplyTime() {
    std::optional<std::chrono::milliseconds> best;
    for (int i = 0; i < 3; ++i) {
        const auto begin = std::chrono::steady_clock::now();
        auto client = Pipe::connect("QuorvaneUnicast");
        if (!client || !servesDeviceList(**client, kWait)) return std::nullopt;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        best = best ? std::min(*best, took) : took;
    }
    return best;
}

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
constexpr std::chrono::milliseconds kFirstReplyBound{1000};
#else
constexpr std::chrono::milliseconds kFirstReplyBound{100};
#endif

// A FIFO or a link at the service's own files (the settings file, its
// temporary, the service log): the service starts, stores a set and stops as
// ever, writes nothing through the link, sets the entry aside with one
// warning, and the setting is there at the next start.
TEST_F(ServiceRunTest, FifosAndLinksAtItsOwnFilesHoldNothingUpAndAreNotWrittenThrough) {
    namespace fs = std::filesystem;
    const fs::path outside = dir.path() / "outside";
    const auto readKept = [&](Pipe& client) -> std::optional<std::uint64_t> {
        proto::Setting0Packet get;
        proto::setText(get.key, "t.kept");
        get.type = static_cast<std::uint8_t>(proto::SettingType::Integer);
        std::vector<std::uint8_t> payload(539);
        EXPECT_TRUE(proto::encodeSetting0Packet(payload, get));
        const auto reply = transact(client, proto::requestMessage(proto::kGetSetting, payload));
        proto::Setting0Packet value;
        if (reply.size() < proto::PacketHeader::kSize ||
            !proto::decodeSetting0Packet(std::span(reply).subspan(proto::PacketHeader::kSize), value) ||
            value.type != get.type) {
            return std::nullopt;
        }
        return value.integerValue;
    };
    for (const fs::path& at : {state / "settings.tmp", state / "settings", logs / "service.log"}) {
        for (const bool fifo : {true, false}) {
            SCOPED_TRACE(at.filename().string() + (fifo ? " as a FIFO" : " as a link"));
            for (const auto& d : {state, logs}) {
                fs::remove_all(d);
                fs::create_directories(d);
            }
            writeFile(outside, "target");
            if (fifo) {
                ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
            } else {
                fs::create_symlink(outside, at);
            }
            start();
            {
                auto client = test::connectWithRetry("QuorvaneUnicast");
                ASSERT_TRUE(client);
                const auto stored = transact(*client, proto::requestMessage(proto::kSettingSet, integerSetting("t.kept", 5)));
                EXPECT_EQ(stored.size(), proto::PacketHeader::kSize) << "stored: the bare header";
            }
            ASSERT_EQ(stop(), 0) << readFile(logs / "service.log");
            EXPECT_EQ(readFile(outside), "target") << "nothing written through";
            const fs::path aside = at.string() + ".aside-1";
            EXPECT_EQ(fs::symlink_status(aside).type(), fifo ? fs::file_type::fifo : fs::file_type::symlink);
            const std::string warning = fmt::format("A {} stood at the ", fifo ? "FIFO" : "link");
            const std::string log = readFile(logs / "service.log");
            EXPECT_NE(log.find(warning), std::string::npos) << log;
            EXPECT_EQ(log.find(warning), log.rfind(warning)) << "one warning: " << log;

            start();
            auto client = test::connectWithRetry("QuorvaneUnicast");
            ASSERT_TRUE(client);
            EXPECT_EQ(readKept(*client), 5u);
            EXPECT_EQ(stop(), 0);
        }
    }
}

TEST_F(ServiceRunTest, StartsWithoutItsRuntimeFolder) {
    std::filesystem::remove_all(runtime);
    start();
    EXPECT_EQ(std::filesystem::status(runtime).permissions(), std::filesystem::perms(0755));
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    EXPECT_TRUE(servesDeviceList(*client, kWait));
    EXPECT_EQ(stop(), 0);
}

// A start that fails ends the process as failed: by hand the reason is on
// standard error, under systemd in the last report.
TEST_F(ServiceRunTest, AFailedStartExitsAsFailedAndSaysWhy) {
    core::testing::writeFile(dir.path() / "file", "");
    state = dir.path() / "file" / "state";
    for (const bool underSystemd : {false, true}) {
        SCOPED_TRACE(underSystemd ? "under systemd" : "by hand");
        spawn({}, {}, underSystemd);
        const auto status = service.waitExit(10s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        const std::string err = readFile(dir.path() / "stderr");
        if (underSystemd) {
            EXPECT_EQ(err, "");
            const auto seen = notifications.until("none", 1s);
            ASSERT_FALSE(seen.empty());
            EXPECT_THAT(seen.back(), HasSubstr("STATUS=Stopped\nERRNO="));
        } else {
            EXPECT_THAT(err, HasSubstr("Service failed: Not a directory"));
        }
        EXPECT_THAT(readFile(logs / "service.log"), Not(HasSubstr("Service Started")));
    }
}

// Ten broadcast clients that never read: the listener that reads still hears
// every change as it comes, the settings module never drops a queued change,
// and new clients are served at once.
TEST_F(ServiceRunTest, BroadcastClientsThatNeverReadHoldUpNobody) {
    start();
    std::vector<std::unique_ptr<Pipe>> stalled;
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(test::connectWithRetry("QuorvaneBroadcast"));
        ASSERT_TRUE(stalled.back());
    }
    // Served after the stalled ones, which it connected after.
    auto listener = test::connectWithRetry("QuorvaneBroadcast");
    auto setter = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(listener && setter);
    ASSERT_TRUE(utils::pipe::testing::awaitServedListeners(
        [&] { EXPECT_EQ(transact(*setter, request(proto::kRequestShowUi)).size(), proto::PacketHeader::kSize); },
        {listener.get()}));

    constexpr std::uint64_t kChanges = 600;
    // Never more changes ahead of the listener than the settings module queues.
    constexpr std::uint64_t kAhead = 64;
    std::atomic<std::uint64_t> heard{0};
    std::atomic<bool> inOrder{true};
    std::jthread reader([&] {
        std::vector<std::uint8_t> buffer(16384);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (heard.load() < kChanges && std::chrono::steady_clock::now() < end) {
            auto n = listener->read(buffer.data(), buffer.size(), 1000ms);
            if (!n || *n < proto::PacketHeader::kSize || proto::decodeHeader(buffer.data()).requestId != proto::kGetSetting) {
                continue;
            }
            proto::Setting0Packet p;
            if (!proto::decodeSetting0Packet(std::span(buffer).subspan(proto::PacketHeader::kSize, *n - 16), p)) continue;
            if (p.integerValue != heard.load()) inOrder.store(false);
            heard.fetch_add(1);
        }
    });
    std::chrono::milliseconds slowestFirstReply{0};
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (std::uint64_t i = 0; i < kChanges && std::chrono::steady_clock::now() < end; ++i) {
        while (i >= heard.load() + kAhead && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(transact(*setter, proto::requestMessage(proto::kSettingSet, integerSetting("load.value", i))).size(),
                  proto::PacketHeader::kSize);
        if (i % 100 == 50) {
            const auto first = firstReplyTime();
            ASSERT_TRUE(first) << "a new client was not served";
            slowestFirstReply = std::max(slowestFirstReply, *first);
        }
    }
    reader.join();
    EXPECT_EQ(heard.load(), kChanges);
    EXPECT_TRUE(inOrder.load());
    EXPECT_LT(slowestFirstReply, kFirstReplyBound);
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, Not(HasSubstr("Setting change queue full")));
    std::size_t dropped = 0;
    for (auto at = log.find("Dropped a broadcast client"); at != std::string::npos;
         at = log.find("Dropped a broadcast client", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, stalled.size()) << "one line for each client that stopped reading";
}

// A broadcast client that hangs up gives its user's share back at once, also
// on a quiet service that broadcasts nothing meanwhile: after more short-lived
// clients than a user may hold at once, the next one hears the next change.
TEST_F(ServiceRunTest, BroadcastClientsThatHangUpGiveBackTheirShareAtOnce) {
    // No devices: nothing is broadcast until the setting below.
    start();
    for (int i = 0; i < 40; ++i) {
        auto shortLived = test::connectWithRetry("QuorvaneBroadcast");
        ASSERT_TRUE(shortLived) << i;
    }
    auto listener = test::connectWithRetry("QuorvaneBroadcast");
    auto setter = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(listener && setter);
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(transact(*setter, proto::requestMessage(proto::kSettingSet, integerSetting("quiet.heard", 41))).size(),
              proto::PacketHeader::kSize);
    bool heard = false;
    std::vector<std::uint8_t> buffer(16384);
    while (!heard && std::chrono::steady_clock::now() < begin + 2s) {
        auto n = listener->read(buffer.data(), buffer.size(), 200ms);
        if (!n) {
            ASSERT_EQ(n.error(), utils::pipe::Error::Timeout) << "the listener was closed unserved";
            continue;
        }
        proto::Setting0Packet change;
        heard = *n > proto::PacketHeader::kSize && proto::decodeHeader(buffer.data()).requestId == proto::kGetSetting &&
                proto::decodeSetting0Packet(std::span(buffer).subspan(proto::PacketHeader::kSize, *n - 16), change) &&
                proto::getText(change.key).str() == "quiet.heard" && change.integerValue == 41;
    }
    EXPECT_TRUE(heard);
    EXPECT_THAT(readFile(logs / "service.log"), Not(HasSubstr("at its limit")));
    EXPECT_EQ(stop(), 0);
}

// Glasses sent into their bootloader, where they stay, and polled as the
// application polls the glasses it shows: each request has its ordinary
// answer, and neither the requests nor the wands the glasses took with them
// leave an error line.
TEST_F(ServiceRunTest, RequestsAboutGlassesThatAreNotRunningLeaveNoErrorLines) {
    start("glasses:QV0001:wands=2:firmware=1.0.1");
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    ASSERT_TRUE(logSays("Connected wand manager for : QV0001"));
    const std::map<std::string, std::uint8_t> inBootloader{
        {"QV0001", static_cast<std::uint8_t>(usb::DeviceKind::HmdBootloader)}};
    ASSERT_TRUE(core::testing::eventually(
        [&] {
            std::this_thread::sleep_for(10ms);
            return connectedDevices(*client) == inBootloader;
        },
        30s));
    // Lines of the reboot itself (the glasses going while they are set up) come before.
    const std::size_t polled = readFile(logs / "service.log").size();
    const auto notFound = ErrorReply{0, static_cast<std::uint64_t>(proto::ErrorReplyCode::DeviceNotFound)};
    for (int poll = 0; poll < 3; ++poll) {
        for (const std::uint16_t id : {proto::kGetWands1, proto::kGetWands0, proto::kQueryHmdLock}) {
            auto expected = notFound;
            expected.requestId = id;
            EXPECT_EQ(errorReply(transact(*client, serialRequest(id, "QV0001"))), expected) << std::hex << id;
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, HasSubstr("Rebooting device..."));
    EXPECT_THAT(log, Not(HasSubstr("Failed to get wands")));
    EXPECT_THAT(log, Not(HasSubstr("Failed to determine sessionId")));
    EXPECT_THAT(log.substr(polled), Not(HasSubstr("host/service/"))) << "no error line of the service's modules";
}

// A pids control group of its own for one process, removed afterwards: root
// ignores the task limit (RLIMIT_NPROC), a control group's limit holds for it.
class PidsGroup {
public:
    explicit PidsGroup(const std::string& name) {
        for (const std::filesystem::path hierarchy : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            if (!std::filesystem::exists(hierarchy / "pids.max") && !std::filesystem::exists(hierarchy / "cgroup.procs")) {
                continue;
            }
            std::error_code ec;
            if (std::filesystem::create_directory(hierarchy / name, ec) &&
                std::filesystem::exists(hierarchy / name / "pids.max")) {
                root_ = hierarchy;
                path_ = hierarchy / name;
                return;
            }
            std::filesystem::remove(hierarchy / name, ec);
        }
    }
    ~PidsGroup() {
        if (path_.empty()) return;
        for (const auto& pid : lines(path_ / "cgroup.procs")) write(root_ / "cgroup.procs", pid);
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    bool available() const { return !path_.empty(); }
    bool limit(long tasks) const { return write(path_ / "pids.max", std::to_string(tasks)); }
    bool add(pid_t pid) const { return write(path_ / "cgroup.procs", std::to_string(pid)); }

private:
    static bool write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream out(file);
        out << text << std::endl;
        return static_cast<bool>(out);
    }
    static std::vector<std::string> lines(const std::filesystem::path& file) {
        std::ifstream in(file);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::filesystem::path root_;
    std::filesystem::path path_;
};

TEST_F(ServiceRunTest, ThreadCreationFailsUnderATaskLimitWithoutEndingTheService) {
    PidsGroup group("quorvane-test-" + std::to_string(::getpid()));
    if (!group.available()) GTEST_SKIP() << "no pids control group can be made here";
    start();
    ASSERT_TRUE(group.limit(service.statusField("Threads") + 3));
    ASSERT_TRUE(group.add(service.pid()));
    std::vector<std::unique_ptr<Pipe>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(test::connectWithRetry("QuorvaneUnicast"));
        ASSERT_TRUE(held.back());
    }
    // Those without a thread are closed unserved; the others are served.
    int served = 0;
    for (auto& pipe : held) {
        if (servesDeviceList(*pipe, kWait)) ++served;
    }
    EXPECT_GT(served, 0);
    EXPECT_LT(served, 8);
    held.clear();

    bool servedAgain = false;
    for (int i = 0; i < 100 && !servedAgain; ++i) {
        auto client = test::connectWithRetry("QuorvaneUnicast");
        servedAgain = client && servesDeviceList(*client, kWait);
        if (!servedAgain) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(servedAgain);
    EXPECT_EQ(stop(), 0);
    const std::string log = readFile(logs / "service.log");
    EXPECT_THAT(log, HasSubstr("Failed to create a connection thread"));
    EXPECT_EQ(log.find("Failed to create a connection thread"), log.rfind("Failed to create a connection thread"))
        << "logged once";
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

    core::paths::setStateDir(state);
    // The device list only: the control-interface module would claim the
    // running glasses' interface that this test opens itself.
    test::WorldCore world(kWorld, [](ModuleList& modules) { modules.append(makePlugDetectModule()); });
    ASSERT_TRUE(world.ok());
    auto client = test::connectWithRetry(test::WorldCore::kUnicast);
    ASSERT_TRUE(client);
    // The servers listen before the devices present are delivered.
    const std::map<std::string, std::uint8_t> inBootloader{{"QV0001", kBootloader}};
    EXPECT_TRUE(core::testing::eventually([&] { return connectedDevices(*client) == inBootloader; }));

    {
        auto booted = hmd::client::testing::bootWithoutWaits(world.transport(), "QV0001");
        ASSERT_TRUE(booted) << booted.error().message();
    }
    std::map<std::string, std::uint8_t> listed;
    for (int i = 0; i < 500 && listed != std::map<std::string, std::uint8_t>{{"QV0001", kHmd}}; ++i) {
        std::this_thread::sleep_for(10ms);
        listed = connectedDevices(*client);
    }
    EXPECT_EQ(listed, (std::map<std::string, std::uint8_t>{{"QV0001", kHmd}})) << "the core saw the glasses come up";

    const auto glasses = world.glasses();
    ASSERT_TRUE(glasses);
    struct State {
        std::uint8_t handle;
        std::int64_t timeNs;
        std::optional<hmd::tracking::WandPose> pose;
    };
    std::mutex mutex;
    std::vector<State> states;
    auto ctl = hmd::client::discoverBySerial<hmd::client::UsbCtlInterface>(world.transport(),
                                                                          hmd::client::kCtlInterface, "QV0001");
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

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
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

// The control interface of running glasses, from client connections of this
// process to the service executable: one client at a time holds the CTL lock,
// a departing client's lock is freed, and the wand list comes in both formats.
TEST_F(ServiceRunTest, ClientsTakeTurnsAtTheCtlLockAndReadTheWandsOfRunningGlasses) {
    start("glasses:QV0001:wands=2");
    ASSERT_TRUE(logSays("Connected wand manager for : QV0001")) << readFile(logs / "service.log");
    auto first = test::connectWithRetry("QuorvaneUnicast");
    auto second = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(first && second);
    using Code = proto::ServiceErrorCodes;
    const auto code = [&](Pipe& p, std::uint16_t id) {
        const auto reply = transact(p, serialRequest(id, "QV0001"));
        proto::SimpleData0Packet packet;
        if (reply.size() < proto::PacketHeader::kSize ||
            !proto::decodeSimpleData0Packet(std::span(reply).subspan(proto::PacketHeader::kSize), packet)) {
            ADD_FAILURE() << "no code in the reply to " << id;
            return Code{0xffff};
        }
        return static_cast<Code>(packet.code);
    };
    EXPECT_EQ(code(*first, proto::kLockCtlInterface), Code::Success);
    EXPECT_EQ(code(*first, proto::kLockCtlInterface), Code::Success) << "the holder locks again";
    EXPECT_EQ(code(*second, proto::kLockCtlInterface), Code::Unavailable);
    EXPECT_EQ(code(*second, proto::kUnlockCtlInterface), Code::InterfaceNotOwned);
    EXPECT_EQ(code(*first, proto::kUnlockCtlInterface), Code::Success);
    EXPECT_EQ(code(*first, proto::kUnlockCtlInterface), Code::InterfaceNotLocked);
    EXPECT_EQ(code(*second, proto::kLockCtlInterface), Code::Success);
    second.reset();
    EXPECT_TRUE(logSays("Unlocking CTL for disconnected client [QV0001]")) << readFile(logs / "service.log");
    EXPECT_EQ(code(*first, proto::kLockCtlInterface), Code::Success) << "the departed client's lock is free";

    proto::WandDescriptions1Packet full;
    {
        // A wand list asks the glasses over USB: slow under the sanitizers on a loaded machine.
        const auto reply = transact(*first, serialRequest(proto::kGetWands1, "QV0001"), 15s);
        ASSERT_GT(reply.size(), proto::PacketHeader::kSize);
        ASSERT_TRUE(proto::decodeRecord(std::span(reply).subspan(proto::PacketHeader::kSize), full));
    }
    proto::WandDescriptions0Packet brief;
    {
        // A wand list asks the glasses over USB: slow under the sanitizers on a loaded machine.
        const auto reply = transact(*first, serialRequest(proto::kGetWands0, "QV0001"), 15s);
        ASSERT_GT(reply.size(), proto::PacketHeader::kSize);
        ASSERT_TRUE(proto::decodeRecord(std::span(reply).subspan(proto::PacketHeader::kSize), brief));
    }
    ASSERT_EQ(full.count, 2);
    ASSERT_EQ(brief.count, 2);
    EXPECT_EQ(proto::getText(full.serial).str(), "QV0001");
    EXPECT_EQ(proto::getText(brief.serial).str(), "QV0001");
    EXPECT_NE(full.wands[0].sessionId, full.wands[1].sessionId);
    EXPECT_EQ((std::set<unsigned>{full.wands[0].mappedId, full.wands[1].mappedId}), (std::set<unsigned>{0, 1}));
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(brief.wands[i].mappedId, full.wands[i].mappedId) << "one mapped ID per wand in both formats";
        EXPECT_EQ(std::string(brief.wands[i].serial.data()), std::string(full.wands[i].serial.data()));
    }
    EXPECT_EQ(brief.currentVersion.major, full.currentVersion.major);
    EXPECT_EQ(brief.currentVersion.minor, full.currentVersion.minor);
    EXPECT_EQ(brief.currentVersion.patch, full.currentVersion.patch);
    EXPECT_EQ(stop(), 0);
}

// Running glasses whose firmware is not the shipped version are sent into
// their bootloader, which the device list then shows.
TEST_F(ServiceRunTest, GlassesOfAnotherFirmwareAreSentIntoTheirBootloader) {
    start("glasses:QV0001:wands=2:firmware=1.0.1");
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    const std::map<std::string, std::uint8_t> inBootloader{
        {"QV0001", static_cast<std::uint8_t>(usb::DeviceKind::HmdBootloader)}};
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    auto listed = connectedDevices(*client);
    while (listed != inBootloader && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(10ms);
        listed = connectedDevices(*client);
    }
    EXPECT_EQ(listed, inBootloader);
    EXPECT_EQ(stop(), 0);
    EXPECT_THAT(readFile(logs / "service.log"),
                HasSubstr("Device QV0001 has firmware version 1.0.1 (expected 1.0.0). Rebooting device..."));
}


// ---- wand pairing and wand firmware, from clients of this process ----

std::optional<proto::ServiceErrorCodes> replyCode(const std::vector<std::uint8_t>& reply) {
    proto::SimpleData0Packet packet;
    if (reply.size() != proto::PacketHeader::kSize + 2 ||
        !proto::decodeSimpleData0Packet(std::span(reply).subspan(proto::PacketHeader::kSize), packet))
        return std::nullopt;
    return static_cast<proto::ServiceErrorCodes>(packet.code);
}

std::optional<proto::WandPairingReply0Packet> pairingReply(const std::vector<std::uint8_t>& reply) {
    proto::WandPairingReply0Packet packet;
    if (reply.size() <= proto::PacketHeader::kSize ||
        !proto::decodeWandPairingReply0Packet(std::span(reply).subspan(proto::PacketHeader::kSize), packet))
        return std::nullopt;
    return packet;
}

// A wand image of the given size whose trailer names a version.
std::vector<std::uint8_t> wandImage(std::size_t size, std::uint8_t major, std::uint8_t minor, std::uint16_t patch) {
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    auto* trailer = image.data() + size - hmd::firmware::kWandTrailerSize;
    std::fill(trailer, image.data() + size, 0);
    for (int i = 0; i < 4; ++i) trailer[i] = static_cast<std::uint8_t>(hmd::firmware::kWandTrailerMagic >> (8 * i));
    trailer[4] = major;
    trailer[5] = minor;
    trailer[6] = static_cast<std::uint8_t>(patch);
    trailer[7] = static_cast<std::uint8_t>(patch >> 8);
    return image;
}

class WandServiceTest : public ServiceRunTest {
protected:
    // The service on that world once the glasses are open, and two clients.
    void startWith(const std::string& world) {
        start(world);
        ASSERT_TRUE(logSays("Connected wand manager for : QV0001")) << readFile(logs / "service.log");
        holder = test::connectWithRetry("QuorvaneUnicast");
        other = test::connectWithRetry("QuorvaneUnicast");
        ASSERT_TRUE(holder && other);
    }
    proto::ServiceErrorCodes simple(Pipe& p, const std::vector<std::uint8_t>& message) {
        // Requests that talk to the glasses over USB: slow under the sanitizers on a loaded machine.
        const auto code = replyCode(transact(p, message, 15s));
        EXPECT_TRUE(code) << "no code in the reply";
        return code.value_or(proto::ServiceErrorCodes{0xffff});
    }
    proto::WandPairingReply0Packet pairing(Pipe& p, std::uint16_t id) {
        const auto reply = pairingReply(transact(p, serialRequest(id, "QV0001"), 15s));
        EXPECT_TRUE(reply) << "no pairing reply to " << id;
        return reply.value_or(proto::WandPairingReply0Packet{});
    }
    proto::WandDescriptions1Packet wands(Pipe& p) {
        proto::WandDescriptions1Packet list{};
        const auto reply = transact(p, serialRequest(proto::kGetWands1, "QV0001"), 15s);
        EXPECT_TRUE(reply.size() > proto::PacketHeader::kSize &&
                    proto::decodeRecord(std::span(reply).subspan(proto::PacketHeader::kSize), list));
        return list;
    }
    // Header and chunks of 1000 bytes, each answered; the last reply's code.
    proto::ServiceErrorCodes upload(Pipe& p, const std::vector<std::uint8_t>& image) {
        const auto payloads = testing::uploadPayloads(image, 1000);
        auto code = simple(p, proto::requestMessage(proto::kWandBinaryHeader, payloads[0]));
        for (std::size_t i = 1; i < payloads.size() && code == proto::ServiceErrorCodes::Success; ++i)
            code = simple(p, proto::requestMessage(proto::kWandBinaryData, payloads[i]));
        return code;
    }
    std::vector<std::uint8_t> flashRequest(const std::string& serial, std::uint8_t mappedId, bool uploaded) {
        return proto::requestMessage(proto::kFlashWandFirmware, testing::flashPayload(serial, mappedId, uploaded));
    }

    std::unique_ptr<Pipe> holder, other;
};

using Status = proto::WandPairingStatus;
using Code = proto::ServiceErrorCodes;

// Pairing on simulated glasses with two paired wands and one waiting to be
// paired: the holder begins twice, polls until the new wand is paired and
// listed, cancels; a holder that leaves mid-pairing leaves the next holder
// free to begin anew.
TEST_F(WandServiceTest, TheLockHolderPairsTheWandWaitingToBePaired) {
    startWith("glasses:QV0001:wands=2:pairable");
    const auto before = wands(*holder);
    ASSERT_EQ(before.count, 2);
    ASSERT_EQ(simple(*holder, serialRequest(proto::kLockCtlInterface, "QV0001")), Code::Success);
    EXPECT_EQ(pairing(*other, proto::kBeginWandPairing).status, static_cast<int>(Status::NotLocked));

    const auto begunAt = std::chrono::steady_clock::now();
    const auto begun = pairing(*holder, proto::kBeginWandPairing);
    ASSERT_EQ(begun.status, static_cast<int>(Status::Started));
    const std::string code = proto::getText(begun.code).str();
    EXPECT_THAT(code, ::testing::MatchesRegex("[12][12][12][12]"));
    const auto again = pairing(*holder, proto::kBeginWandPairing);
    EXPECT_EQ(again.status, static_cast<int>(Status::InProgress));
    EXPECT_EQ(proto::getText(again.code).str(), code);

    // The simulated user takes a second and a half to enter the code: until
    // then only the wands paired before are listed, and they are not new.
    auto finished = pairing(*holder, proto::kFinishWandPairing);
    if (std::chrono::steady_clock::now() - begunAt < 1s) {
        EXPECT_EQ(finished.status, static_cast<int>(Status::InProgress)) << "the paired wands are not new";
    }
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (finished.status == static_cast<int>(Status::InProgress) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(50ms);
        finished = pairing(*holder, proto::kFinishWandPairing);
    }
    ASSERT_EQ(finished.status, static_cast<int>(Status::Paired));
    const auto after = wands(*holder);
    ASSERT_EQ(after.count, 3);
    const auto& added = after.wands[2];
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NE(added.sessionId, before.wands[i].sessionId);
    EXPECT_EQ(added.mappedId, 2);

    EXPECT_EQ(pairing(*holder, proto::kCancelWandPairing).status, static_cast<int>(Status::Cancelled));
    EXPECT_EQ(pairing(*holder, proto::kFinishWandPairing).status, static_cast<int>(Status::NotPairing));
    EXPECT_EQ(wands(*holder).count, 3) << "the wand stays paired";

    ASSERT_EQ(pairing(*holder, proto::kBeginWandPairing).status, static_cast<int>(Status::Started));
    holder.reset();
    EXPECT_TRUE(logSays("Unlocking CTL for disconnected client [QV0001] - Pairing in progress!"))
        << readFile(logs / "service.log");
    ASSERT_EQ(simple(*other, serialRequest(proto::kLockCtlInterface, "QV0001")), Code::Success);
    EXPECT_EQ(pairing(*other, proto::kFinishWandPairing).status, static_cast<int>(Status::NotPairing));
    const auto anew = pairing(*other, proto::kBeginWandPairing);
    EXPECT_EQ(anew.status, static_cast<int>(Status::Started)) << "a new pairing with its own code";
    EXPECT_THAT(proto::getText(anew.code).str(), ::testing::MatchesRegex("[12][12][12][12]"));
    EXPECT_EQ(pairing(*other, proto::kCancelWandPairing).status, static_cast<int>(Status::Cancelled));

    const auto absent = transact(*other, serialRequest(proto::kBeginWandPairing, "QV9999"));
    EXPECT_EQ(errorReply(absent), (ErrorReply{proto::kBeginWandPairing, 4}));
    EXPECT_EQ(stop(), 0);
}

// Flashing through the glasses: the built-in image, the holder's own upload,
// and every refusal; a wand reports the version of its new image.
TEST_F(WandServiceTest, TheLockHolderFlashesAWandWithItsOwnUploadOrTheBuiltInImage) {
    startWith("glasses:QV0001:wands=2");
    const auto listed = wands(*holder);
    ASSERT_EQ(listed.count, 2);
    const auto versionOf = [&](std::uint8_t mappedId) {
        const auto now = wands(*holder);
        for (std::size_t i = 0; i < now.count; ++i)
            if (now.wands[i].mappedId == mappedId)
                return std::tuple{unsigned{now.wands[i].majorVersion}, unsigned{now.wands[i].minorVersion},
                                  unsigned{now.wands[i].patchVersion}};
        return std::tuple{0u, 0u, 0u};
    };
    const std::uint8_t first = listed.wands[0].mappedId, second = listed.wands[1].mappedId;
    ASSERT_EQ(versionOf(first), std::tuple(2u, 0u, 0u));
    ASSERT_EQ(simple(*holder, serialRequest(proto::kLockCtlInterface, "QV0001")), Code::Success);

    const auto othersImage = wandImage(4000, 4, 0, 2);
    ASSERT_EQ(upload(*other, othersImage), Code::Success);
    EXPECT_EQ(simple(*other, flashRequest("QV0001", first, true)), Code::InterfaceNotLocked);
    EXPECT_EQ(simple(*holder, flashRequest("QV0001", first, true)), Code::InvalidState)
        << "the other client's upload is not the holder's";

    EXPECT_EQ(simple(*holder, flashRequest("QV0001", first, false)), Code::Success);
    EXPECT_EQ(versionOf(first), std::tuple(1u, 0u, 0u)) << "the built-in image is 1.0.0";

    ASSERT_EQ(upload(*holder, wandImage(5000, 3, 1, 4)), Code::Success);
    EXPECT_EQ(simple(*holder, flashRequest("QV0001", second, true)), Code::Success);
    EXPECT_EQ(versionOf(second), std::tuple(3u, 1u, 4u));
    EXPECT_EQ(simple(*holder, flashRequest("QV0001", second, true)), Code::InvalidState) << "flashed once";
    EXPECT_EQ(simple(*holder, flashRequest("QV0001", 9, false)), Code::Unavailable) << "no wand has mapped ID 9";
    EXPECT_EQ(errorReply(transact(*holder, flashRequest("QV9999", first, false))),
              (ErrorReply{proto::kFlashWandFirmware, 4}));

    // The refused client's upload waited, untouched, for its own lock.
    ASSERT_EQ(simple(*holder, serialRequest(proto::kUnlockCtlInterface, "QV0001")), Code::Success);
    ASSERT_EQ(simple(*other, serialRequest(proto::kLockCtlInterface, "QV0001")), Code::Success);
    EXPECT_EQ(simple(*other, flashRequest("QV0001", first, true)), Code::Success);
    EXPECT_EQ(versionOf(first), std::tuple(4u, 0u, 2u));
    EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace host::service
