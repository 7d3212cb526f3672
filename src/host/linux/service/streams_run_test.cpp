// The service's streams from subscriber processes: the real executable on
// simulated glasses with moving wands, and the service's core in this process
// where the wands' true motion is needed beside what a subscriber received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <span>

#include "core/paths.h"
#include "core/temp_dir.h"
#include "hmd/sensors/recording/records.h"
#include "hmd/usb/proto/ctl/proto.h"
#include "host/linux/service/devices.h"
#include "host/linux/service/load_clients.h"
#include "host/linux/service/service_runner.h"
#include "host/linux/service/stream_subscribers.h"
#include "host/linux/service/world_core.h"
#include "host/proto/packet_header.h"
#include "host/proto/proto.h"
#include "host/proto/request_ids.h"
#include "hmd/client/boot_test_support.h"
#include "host/service/builtin/plugdetect.h"
#include "host/service/builtin/settings_module.h"
#include "host/service/ctl/ctl_module.h"
#include "host/service/ctl/wand_state_packet.h"
#include "host/service/service_core.h"
#include "ostrivel/service_test.h"
#include "sim/wand/imu.h"
#include "sim/world/world.h"
#include "sim/world/world_glasses.h"
#include "utils/pipe/write_ring.h"

namespace host::service {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using core::testing::readFile;
using utils::pipe::Pipe;
namespace schema = hmd::sensors::recording::schema;

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
// The tracker may not keep up with the glasses' real time under a sanitizer.
constexpr bool kFullRun = false;
#else
constexpr bool kFullRun = true;
#endif

std::vector<std::uint8_t> transact(Pipe& p, std::uint16_t id, std::span<const std::uint8_t> payload = {}) {
    std::vector<std::uint8_t> message(proto::PacketHeader::kSize);
    proto::encodeHeader({proto::kProtocolVersion, 0, 0, id}, message.data());
    message.resize(proto::PacketHeader::kSize + payload.size());
    if (!payload.empty()) std::memcpy(message.data() + proto::PacketHeader::kSize, payload.data(), payload.size());
    std::vector<std::uint8_t> reply(16384);
    auto n = p.transact(message.data(), message.size(), reply.data(), reply.size(), 15000ms);
    if (!n || *n < proto::PacketHeader::kSize) return {};
    reply.resize(*n);
    reply.erase(reply.begin(), reply.begin() + proto::PacketHeader::kSize);
    return reply;
}

// Session ID to mapped wand ID of the glasses' wands.
std::map<std::uint32_t, std::uint8_t> wandList(Pipe& p, const std::string& serial) {
    proto::GenericSerial0Packet request;
    proto::setText(request.serial, serial);
    std::uint8_t payload[32];
    EXPECT_TRUE(proto::encodeRecord(std::span(payload), request));
    const auto reply = transact(p, proto::kGetWands1, payload);
    proto::WandDescriptions1Packet wands;
    EXPECT_TRUE(proto::decodeRecord(std::span<const std::uint8_t>(reply), wands));
    std::map<std::uint32_t, std::uint8_t> ids;
    for (std::size_t i = 0; i < wands.count; ++i) ids[wands.wands[i].sessionId] = wands.wands[i].mappedId;
    return ids;
}

void setInteger(Pipe& p, const std::string& key, std::uint64_t value) {
    proto::Setting0Packet setting;
    proto::setText(setting.key, key);
    setting.type = 0x30;
    setting.integerValue = value;
    std::vector<std::uint8_t> payload(proto::kWireSize<proto::Setting0Packet>);
    ASSERT_TRUE(proto::encodeRecord(std::span(payload), setting));
    (void)transact(p, proto::kSettingSet, payload);
}

std::vector<proto::WandStateStream0Packet> wandPackets(const std::vector<test::StreamRecord>& records,
                                                       std::vector<std::int64_t>* times = nullptr) {
    std::vector<proto::WandStateStream0Packet> packets;
    for (const auto& r : records) {
        if (r.stream != 1) continue;
        EXPECT_EQ(r.bytes.size(), 83u);
        proto::WandStateStream0Packet p;
        EXPECT_TRUE(proto::decodeRecord(std::span<const std::uint8_t>(r.bytes), p));
        packets.push_back(p);
        if (times) times->push_back(r.receivedNs);
    }
    return packets;
}

// Each wand's packets, in the order received, by mapped ID.
std::map<std::uint8_t, std::vector<proto::WandStateStream0Packet>> packetsByWand(
    const std::vector<test::StreamRecord>& records, std::map<std::uint8_t, std::vector<std::int64_t>>* times = nullptr) {
    std::vector<std::int64_t> at;
    const auto packets = wandPackets(records, &at);
    std::map<std::uint8_t, std::vector<proto::WandStateStream0Packet>> byWand;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        byWand[packets[i].mappedId].push_back(packets[i]);
        if (times) (*times)[packets[i].mappedId].push_back(at[i]);
    }
    return byWand;
}

// Where a wand's numbering skips: the packets lost on the way.
std::size_t gapsIn(const std::vector<proto::WandStateStream0Packet>& packets) {
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < packets.size(); ++i)
        if (packets[i].sequence != packets[i - 1].sequence + 1) ++gaps;
    return gaps;
}

// The glasses report each wand's IMU samples a report's worth at a time.
const double kWandReportsPerSecond = sim::wand::ImuConfig{}.rateHz / hmd::usb::proto::ctl::kWandReportSamples;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool waitForLog(const std::filesystem::path& log, const std::string& text, std::chrono::seconds limit = 30s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (readFile(log).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StreamsRunTest : public ::testing::Test {
protected:
    void SetUp() override { core::paths::setRuntimeDir(service.runtime); }
    void TearDown() override { core::paths::setRuntimeDir({}); }

    core::testing::TempDir dir;
    ostrivel::testing::SimulatedService service{dir.path()};
};

// Two subscriber processes of the executable, one reading and one that reads
// nothing: the reader gets every wand-state packet in numbered order, the
// wands' options applied, and intact sensor-data records in order; the one
// that stalls costs the other nothing and the service log nothing, and its
// ring holds all it was sent.
TEST_F(StreamsRunTest, SubscriberProcessesGetWandStatesAndSensorDataBesideAStalledOne) {
    service.start("glasses:QV0001:wands=2");
    const auto log = service.logs / "service.log";
    ASSERT_TRUE(waitForLog(log, "Connected wand manager for : QV0001")) << readFile(log);
    auto client = test::connectWithRetry("QuorvaneUnicast");
    ASSERT_TRUE(client);
    const auto ids = wandList(*client, "QV0001");
    ASSERT_EQ(ids.size(), 2u);
    const std::uint32_t optioned = ids.begin()->first;
    setInteger(*client, fmt::format("hmd.wand.accessibility.QV0001.{:x}", optioned), 3);

    test::SubscriberProcess stalled, reader;
    ASSERT_TRUE(stalled.start(service.runtime, dir.path(), "stalled", "QuorvaneUnicast", "QV0001", 5000ms, {"wand", "sdr", "stall"}))
        << stalled.diagnostics() << readFile(log);
    ASSERT_TRUE(reader.start(service.runtime, dir.path(), "reader", "QuorvaneUnicast", "QV0001", 3000ms, {"wand", "sdr"}))
        << reader.diagnostics() << readFile(log);
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_EQ(stalled.finish(), 0);

    const auto records = reader.records();
    std::map<std::uint8_t, std::vector<proto::WandStateStream0Packet>> byWand;
    for (const auto& p : wandPackets(records)) byWand[p.mappedId].push_back(p);
    ASSERT_EQ(byWand.size(), 2u);
    for (const auto& [mappedId, packets] : byWand) {
        SCOPED_TRACE(int{mappedId});
        // The wands were streaming before this subscriber came: its first
        // packets are their states.
        ASSERT_GT(packets.size(), 10u);
        std::size_t poses = 0, gaps = 0;
        for (std::size_t i = 1; i < packets.size(); ++i) {
            ASSERT_GT(packets[i].sequence, packets[i - 1].sequence) << "in numbered order, at " << i;
            if (packets[i].sequence != packets[i - 1].sequence + 1) ++gaps;
            // A machine too slow for the glasses' real time may leave a wand
            // silent long enough to be lost and found again.
            const auto flags = packets[i].flags;
            ASSERT_TRUE(flags == 0x1 || flags == 0x2 || (flags & 0x24u) == 0x24u) << i << ": " << flags;
            if (flags & 0x8) ++poses;
        }
        // A reader that the machine stalls for longer than its pipe holds loses
        // packets too; only a sanitizer's slowness excuses that here.
        if (kFullRun) {
            EXPECT_EQ(gaps, 0u);
        }
        std::printf("wand %u: %zu packets, %zu with a pose\n", unsigned{mappedId}, packets.size(), poses);
        // The synthetic stick rests at its end stop: stick y is -1 but for the
        // wand whose options negate it. Only a state packet carries the stick;
        // a sanitized service may lose the wands so often that none came.
        const auto state = std::find_if(packets.rbegin(), packets.rend(), [](const auto& p) {
            return (p.flags & wand_flags::kState) == wand_flags::kState;
        });
        if (kFullRun) {
            ASSERT_NE(state, packets.rend()) << "no state packet";
        }
        if (state != packets.rend()) {
            const float y = state->stickY;
            EXPECT_EQ(y > 0, mappedId == ids.at(optioned)) << y;
            EXPECT_NE(y, 0.0f);
        }
    }

    std::size_t imuFrames = 0;
    std::uint64_t lastSample = 0;
    for (const auto& r : records) {
        if (r.stream != 2) continue;
        const auto* record = hmd::sensors::recording::verifiedRoot<schema::SensorDataRecord>(r.bytes.data(), r.bytes.size());
        ASSERT_TRUE(record) << "every record intact";
        const auto* frame = record->payload_as_ImuFrame();
        if (!frame || !frame->imu_samples()) continue;
        for (const auto* sample : *frame->imu_samples()) {
            ASSERT_GT(sample->timestamp_ns(), lastSample) << "in the order the glasses sent them";
            lastSample = sample->timestamp_ns();
        }
        ++imuFrames;
    }
    std::printf("%zu sensor-data records with IMU frames\n", imuFrames);
    // A sanitized service falls too far behind the glasses' real time for
    // their streams to fill a pipe.
    if (kFullRun) {
        EXPECT_GT(imuFrames, 10u);
    }

    ASSERT_TRUE(service.child.signal(SIGTERM));
    EXPECT_EQ(service.child.waitExit(kFullRun ? 10s : 30s), 0) << readFile(log);
    // A subscriber process gone before its connection's end was seen may cost
    // one line per stream (two streams each for the two of them).
    const auto text = readFile(log);
    EXPECT_LE(occurrences(text, "Failed to write"), 4u) << text;
    EXPECT_THAT(text, Not(HasSubstr("TIMEOUT ON WRITE")));
    // The stalled one's ring held everything of its 5 s.
    if (kFullRun) {
        EXPECT_THAT(text, Not(HasSubstr("dropped for a full pipe")));
    }
}

// A subscriber process that follows only the stream's client steps and reads
// nothing for 3 s after subscribing, as a client whose process is busy would:
// once it reads, every wand-state packet is there, in order, without a gap,
// the ones of the pause arriving as fast as it takes them.
TEST_F(StreamsRunTest, ASubscriberThatPausesThreeSecondsGetsEveryWandStateInSequence) {
    service.start("glasses:QV0001:wands=2");
    const auto log = service.logs / "service.log";
    ASSERT_TRUE(waitForLog(log, "Connected wand manager for : QV0001")) << readFile(log);
    test::SubscriberProcess paused;
    ASSERT_TRUE(paused.start(service.runtime, dir.path(), "paused", "QuorvaneUnicast", "QV0001", 5000ms,
                             {"wand", "pause=3000"}))
        << paused.diagnostics() << readFile(log);
    EXPECT_EQ(paused.finish(), 0);

    std::map<std::uint8_t, std::vector<std::int64_t>> times;
    const auto byWand = packetsByWand(paused.records(), &times);
    ASSERT_EQ(byWand.size(), 2u);
    for (const auto& [mappedId, packets] : byWand) {
        SCOPED_TRACE(int{mappedId});
        const auto& at = times.at(mappedId);
        // What the glasses sent during the pause came in as soon as it read:
        // far more in its first second than a second of the glasses' reports,
        // however long a busy machine takes to hand the backlog over.
        const auto burst =
            std::count_if(at.begin(), at.end(), [&](std::int64_t t) { return t - at.front() < 1'000'000'000; });
        std::printf("wand %u: %zu packets, %td of them within 1 s of the first\n", unsigned{mappedId},
                    packets.size(), burst);
        if (kFullRun) {
            EXPECT_GT(static_cast<double>(burst), 2.5 * kWandReportsPerSecond * 0.8) << "the pause's packets";
            EXPECT_EQ(gapsIn(packets), 0u);
        }
    }
    ASSERT_TRUE(service.child.signal(SIGTERM));
    EXPECT_EQ(service.child.waitExit(kFullRun ? 10s : 30s), 0) << readFile(log);
}

// Twenty subscriber processes that never read, beside one that reads: each of
// them keeps the first packets up to the ring's message cap and loses only the
// later ones; the reader gets every packet, at the glasses' rate.
TEST_F(StreamsRunTest, TwentySubscribersThatNeverReadCostAnHonestOneNothing) {
    constexpr std::size_t kStalled = 20;
    service.start("glasses:QV0001:wands=2", {{"QUORVANE_MAX_STREAMS_PER_USER", std::to_string(kStalled + 1)}});
    const auto log = service.logs / "service.log";
    ASSERT_TRUE(waitForLog(log, "Connected wand manager for : QV0001")) << readFile(log);
    std::vector<test::SubscriberProcess> stalled(kStalled);
    // Long enough for each to fill its ring's message cap, and to outlast the reader.
    const auto stall = std::chrono::milliseconds(
        static_cast<std::int64_t>(1000.0 * utils::pipe::WriteRing::kMaxHeld / (2 * kWandReportsPerSecond)) + 4000);
    for (std::size_t i = 0; i < kStalled; ++i) {
        ASSERT_TRUE(stalled[i].start(service.runtime, dir.path(), fmt::format("stalled{}", i), "QuorvaneUnicast",
                                     "QV0001", stall, {"wand", "hoard"}))
            << stalled[i].diagnostics() << readFile(log);
    }
    test::SubscriberProcess reader;
    // While their rings fill and once they are full.
    ASSERT_TRUE(reader.start(service.runtime, dir.path(), "reader", "QuorvaneUnicast", "QV0001", stall - 1000ms,
                             {"wand"}))
        << reader.diagnostics() << readFile(log);
    EXPECT_EQ(reader.finish(), 0);
    for (auto& s : stalled) EXPECT_EQ(s.finish(), 0);

    std::map<std::uint8_t, std::vector<std::int64_t>> times;
    const auto byWand = packetsByWand(reader.records(), &times);
    ASSERT_EQ(byWand.size(), 2u);
    for (const auto& [mappedId, packets] : byWand) {
        SCOPED_TRACE(int{mappedId});
        const auto& at = times.at(mappedId);
        ASSERT_GT(packets.size(), 10u);
        const double rate = static_cast<double>(packets.size() - 1) * 1e9 / static_cast<double>(at.back() - at.front());
        std::printf("reader, wand %u: %zu packets, %.0f per second\n", unsigned{mappedId}, packets.size(), rate);
        if (kFullRun) {
            EXPECT_EQ(gapsIn(packets), 0u);
            EXPECT_GT(rate, 0.8 * kWandReportsPerSecond);
        }
    }
    for (std::size_t i = 0; i < kStalled; ++i) {
        SCOPED_TRACE(i);
        const auto kept = packetsByWand(stalled[i].records());
        std::size_t count = 0;
        for (const auto& [mappedId, packets] : kept) {
            count += packets.size();
            EXPECT_EQ(gapsIn(packets), 0u) << "the first ones, every one of them";
        }
        if (kFullRun) {
            EXPECT_EQ(count, utils::pipe::WriteRing::kMaxHeld);
        }
    }
    ASSERT_TRUE(service.child.signal(SIGTERM));
    EXPECT_EQ(service.child.waitExit(kFullRun ? 10s : 30s), 0) << readFile(log);
    // The losses are counted, one line for each subscription as it closed,
    // and cost no other line.
    const auto text = readFile(log);
    if (kFullRun) {
        EXPECT_EQ(occurrences(text, "dropped for a full pipe"), kStalled) << text;
    }
    EXPECT_LE(occurrences(text, "Failed to write"), kStalled + 1) << text;
}

// Twenty subscriber processes that follow each give-back with a wrong one
// (twice, out of order, made up) for as long as they run, beside one that
// reads as it should: the service refuses every wrong one, yet tells of each
// subscriber's run of faults in a few lines, and the reader gets every packet.
TEST_F(StreamsRunTest, TwentySubscribersThatGiveBackWrongAddOnlyAFewLinesToTheLog) {
    constexpr std::size_t kWrong = 20;
    constexpr auto kRun = 8s;
    service.start("glasses:QV0001:wands=2", {{"QUORVANE_MAX_STREAMS_PER_USER", std::to_string(kWrong + 1)}});
    const auto log = service.logs / "service.log";
    ASSERT_TRUE(waitForLog(log, "Connected wand manager for : QV0001")) << readFile(log);
    const auto before = occurrences(readFile(log), "\n");
    std::vector<test::SubscriberProcess> wrong(kWrong);
    for (std::size_t i = 0; i < kWrong; ++i) {
        ASSERT_TRUE(wrong[i].start(service.runtime, dir.path(), fmt::format("wrong{}", i), "QuorvaneUnicast",
                                   "QV0001", kRun, {"wand", "misgive"}))
            << wrong[i].diagnostics() << readFile(log);
    }
    test::SubscriberProcess reader;
    ASSERT_TRUE(reader.start(service.runtime, dir.path(), "reader", "QuorvaneUnicast", "QV0001", kRun - 1s, {"wand"}))
        << reader.diagnostics() << readFile(log);
    EXPECT_EQ(reader.finish(), 0);
    std::size_t received = 0;
    for (auto& w : wrong) {
        EXPECT_EQ(w.finish(), 0);
        for (const auto& [mappedId, packets] : packetsByWand(w.records())) received += packets.size();
    }
    const auto byWand = packetsByWand(reader.records());
    ASSERT_EQ(byWand.size(), 2u);
    for (const auto& [mappedId, packets] : byWand) {
        SCOPED_TRACE(int{mappedId});
        ASSERT_GT(packets.size(), 10u);
        if (kFullRun) {
            EXPECT_EQ(gapsIn(packets), 0u);
        }
    }
    ASSERT_TRUE(service.child.signal(SIGTERM));
    EXPECT_EQ(service.child.waitExit(kFullRun ? 10s : 30s), 0) << readFile(log);
    const auto text = readFile(log);
    const auto added = occurrences(text, "\n") - before;
    std::printf("%zu messages, each followed by a wrong give-back, over %lld s; %zu lines added to the log, "
                "%zu bytes in all\n",
                received, static_cast<long long>(kRun.count()), added, text.size());
    // They were refused: each subscriber's spell began with a warning, from
    // its pipe and from its stream.
    EXPECT_EQ(occurrences(text, "further faults are counted"), 2 * kWrong) << text.substr(0, 20000);
    EXPECT_LE(added, 10 * kWrong) << text.substr(0, 20000);
}


// in this process, and a subscriber process that subscribed before they ran:
// each wand's packets begin with New, go on numbered in order, and their poses
// follow the wands' true motion.
TEST_F(StreamsRunTest, APoseStreamFollowsTheWandsFromTheirFirstReport) {
    core::paths::setStateDir(service.state);
    core::paths::setLogsDir(service.logs);
    struct ResetPaths {
        ~ResetPaths() {
            core::paths::setStateDir({});
            core::paths::setLogsDir({});
        }
    } resetPaths;
    // No bootloader module: this test boots the glasses itself, when the
    // subscriber is ready.
    test::WorldCore world("bootloader:QV0001:wands=2", [](ModuleList& modules) {
        modules.append(makePlugDetectModule());
        modules.append(CtlInterfaceModule::create());
        modules.append(makeSettingsModule());
    });
    ASSERT_TRUE(world.ok());

#if defined(QUORVANE_SANITIZE_ADDRESS) || defined(QUORVANE_SANITIZE_THREAD)
    constexpr auto kRun = 2500ms;
#else
    constexpr auto kRun = 6000ms;
#endif
    test::SubscriberProcess subscriber;
    ASSERT_TRUE(subscriber.start(service.runtime, dir.path(), "poses", test::WorldCore::kUnicast, "QV0001", kRun, {"wand"}))
        << subscriber.diagnostics();
    {
        auto booted = hmd::client::testing::bootWithoutWaits(world.transport(), "QV0001");
        ASSERT_TRUE(booted) << booted.error().message();
    }
    EXPECT_EQ(subscriber.finish(), 0);
    const auto glasses = world.glasses();
    ASSERT_TRUE(glasses);
    // The glasses' device clock is the host's steady clock moved by a constant.
    const std::int64_t deviceMinusHost =
        glasses->deviceTimeNs() -
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();

    std::vector<std::int64_t> times;
    const auto packets = wandPackets(subscriber.records(), &times);
    std::map<std::uint8_t, std::vector<std::size_t>> byWand;
    for (std::size_t i = 0; i < packets.size(); ++i) byWand[packets[i].mappedId].push_back(i);
    ASSERT_EQ(byWand.size(), 2u);
    for (const auto& [mappedId, indexes] : byWand) {
        SCOPED_TRACE(int{mappedId});
        ASSERT_GT(indexes.size(), 10u);
        EXPECT_EQ(packets[indexes[0]].flags, 0x1u) << "New first";
        EXPECT_EQ(packets[indexes[1]].flags & 0x24u, 0x24u) << "then State";
        for (std::size_t k = 1; k < indexes.size(); ++k)
            ASSERT_EQ(packets[indexes[k]].sequence, packets[indexes[k - 1]].sequence + 1) << k;
        // The packet names its wand by mapped ID: the handle whose true path it
        // follows is the one it matches best.
        double best = 1e9;
        std::size_t poses = 0;
        for (std::uint8_t handle : {1, 2}) {
            double squares = 0;
            poses = 0;
            for (const std::size_t i : indexes) {
                const auto& p = packets[i];
                if (!(p.flags & 0x8)) continue;
                const auto truth = glasses->truePose(handle, times[i] + deviceMinusHost);
                if (!truth) continue;
                const Eigen::Vector3f position(p.points[0], p.points[1], p.points[2]);
                squares += (position - truth->position).cast<double>().squaredNorm();
                ++poses;
            }
            if (poses) best = std::min(best, std::sqrt(squares / static_cast<double>(poses)));
        }
        std::printf("wand %u: %zu packets, %zu poses, position RMSE against the truth at receipt %.2f mm\n",
                    unsigned{mappedId}, indexes.size(), poses, best * 1e3);
        if (kFullRun) {
            EXPECT_GT(poses, indexes.size() / 2);
            EXPECT_LT(best, 0.02) << "within 2 cm, the wand's motion during the way to the subscriber included";
        }
    }
}
}  // namespace
}  // namespace host::service
