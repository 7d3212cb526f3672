/*
 * Runs the control interface's requests against simulated glasses and checks the returned results,
 * what the glasses recorded and what was logged. A test calls start() first, since that creates
 * ctl, then scripts the glasses before a call or reads their records after it. Those records add
 * up over the calls of one test, so loops over cases compare with a count taken before the call.
 * Sleeps are recorded and not waited for, so a poll of 50 reads ends at once.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "hmd/client/ctl/test_support.h"
#include "sim/usb/devices.h"

namespace hmd::client::testing {
namespace {

using proto::ControlInRequest;
using proto::ControlOutRequest;
using sim::running::FirmwareChunk;
using sim::running::StatusReply;

using Requests = CtlFixture;

// The pattern repeats after 256 bytes, and a full chunk of 2039 bytes is no multiple of that: 2039
// mod 256 is 247. Neighbouring chunks therefore start at different values, and a repeated or
// swapped chunk changes the reassembled image.
std::vector<std::uint8_t> image(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Covers the edges of the split: no data, exactly one full chunk, one byte more, and the largest
// image allowed. Flag 1 marks the first chunk and 2 the last, so a lone chunk carries 3.
TEST_F(Requests, WandFirmwareIsSentInChunksWithFirstAndLastFlags) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> chunks;  // length, flags
    };
    // 65536 bytes are 32 full chunks of 2039, which make 65248, and a rest of 288. The first full
    // chunk has flag 1, the next 31 have none, and the rest has flag 2.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> full{{2039, 1}};
    for (int i = 0; i < 31; ++i) full.push_back({2039, 0});
    full.push_back({288, 2});
    const Case cases[] = {
        {0, {}},
        {2039, {{2039, 3}}},
        {2040, {{2039, 1}, {1, 2}}},
        {65536, full},
    };
    start();
    // The glasses keep the chunks of earlier uploads, so this is the index at which the current
    // case's chunks begin.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto bytes = image(c.size);
        ASSERT_TRUE(ctl->sendWandFirmware(5, bytes.data(), bytes.size()));
        const auto chunks = glasses->firmwareChunks();
        ASSERT_EQ(chunks.size(), seen + c.chunks.size());
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(chunks[seen + i].wandHandle, 5);
            EXPECT_EQ(chunks[seen + i].length, c.chunks[i].first) << i;
            EXPECT_EQ(chunks[seen + i].flags, c.chunks[i].second) << i;
        }
        seen = chunks.size();
        EXPECT_TRUE(glasses->firmwareFlagsOk());
        // An empty upload sends no chunk, so there is no new image to compare.
        if (c.size) {
            EXPECT_EQ(glasses->firmwareImage(), bytes);
        }
    }
    // Every upload, the empty one too, ends with its status poll.
    EXPECT_EQ(glasses->requestCount(key(ControlInRequest::GetFirmwareUpdateStatus0)), 4);
}

TEST_F(Requests, WandFirmwareAbove64KiBIsRefusedBeforeSending) {
    start();
    // One byte above the limit; the 65536 bytes of the test above still pass.
    const auto bytes = image(65537);
    auto sent = ctl->sendWandFirmware(5, bytes.data(), bytes.size());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(logs.contains("Wand firmware cannot be larger that 64KB"));
    EXPECT_EQ(glasses->requestCount(key(ControlOutRequest::FirmwareUpdateChunk0)), 0);
    EXPECT_EQ(glasses->requestCount(key(ControlInRequest::GetFirmwareUpdateStatus0)), 0);
}

// Each polled operation, run against the glasses' scripted status replies.
struct PolledOperation {
    const char* name;
    ControlInRequest statusRequest;
    // Status reads before the poll gives up; it has to equal the limit that the matching request
    // passes to pollStatus.
    int limit;
    const char* failed;
    const char* stuck;
    // A plain function pointer is enough because the lambdas below capture nothing.
    core::Result<> (*run)(UsbCtlInterface&);
};

// Pairing has to stay first: StatusPollOutcomes runs kPolled[0] and expects the pairing status
// request and messages.
const PolledOperation kPolled[] = {
    {"pairing", ControlInRequest::GetPairingModeStatus0, 50, "failed to set pairing mode",
     "setting pairing mode might be stuck",
     [](UsbCtlInterface& c) { return c.sendSetPairingMode({static_cast<std::uint8_t>(proto::PairingMode::Host), 0, {}}); }},
    {"secret", ControlInRequest::GetWandSecretStatus0, 10, "failed to set secret on wand handle 9",
     "setting wand secret might be stuck",
     [](UsbCtlInterface& c) {
         const std::uint8_t secret[4] = {1, 2, 3, 4};
         return c.sendSetWandSecret(9, secret, sizeof secret);
     }},
    {"firmware", ControlInRequest::GetFirmwareUpdateStatus0, 50, "glasses failed to flash wand with handle 9",
     "wand firmware flashing process might be stuck",
     [](UsbCtlInterface& c) {
         const std::uint8_t bytes[10] = {};
         return c.sendWandFirmware(9, bytes, sizeof bytes);
     }},
};

TEST_F(Requests, StatusPollGivesUpAfterItsLimitOfReadsAndSleeps) {
    start();
    for (const auto& op : kPolled) {
        SCOPED_TRACE(op.name);
        const int readsBefore = glasses->requestCount(key(op.statusRequest));
        const auto sleepsBefore = timing->sleeps().size();
        // Five more "working" replies than the limit, so that the poll stops because of its own
        // count and not because the script ran out.
        glasses->scriptStatus(op.statusRequest, std::vector<StatusReply>(op.limit + 5, StatusReply{1}));
        auto result = op.run(*ctl);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().category(), logg::internalErrorCategory());
        EXPECT_TRUE(logs.contains(op.stuck));
        EXPECT_EQ(glasses->requestCount(key(op.statusRequest)) - readsBefore, op.limit);
        const auto sleeps = timing->sleeps();
        // The poll also sleeps after its last read, before it gives up, so sleeps and reads are
        // equal in number: 50 reads go with 50 sleeps, not 49.
        ASSERT_EQ(sleeps.size() - sleepsBefore, static_cast<std::size_t>(op.limit));
        EXPECT_EQ(sleeps.back(), std::chrono::milliseconds(100));
    }
}

TEST_F(Requests, StatusPollOutcomes) {
    struct Case {
        const char* name;
        std::vector<StatusReply> replies;
        bool succeeds;
        const char* logLine;  // for the pairing request
        // Shows that polling ends at the first reply that is not "working": {1}, {1}, {0} takes
        // three reads, while {3} takes one.
        int reads;
    };
    const Case cases[] = {
        {"done after working", {{1}, {1}, {0}}, true, nullptr, 3},
        {"table without the field", {{std::nullopt}}, true, nullptr, 1},
        {"failed", {{1}, {2}}, false, "failed to set pairing mode", 2},
        {"unhandled value", {{3}}, false, "unhandled status value 3", 1},
        // A cut reply must not read as the full "working" before it: with the
        // buffer zeroed it holds no status, which counts as done.
        {"short reply after a full one", {{1}, {1, 4}}, true, nullptr, 2},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a message logged by an earlier case could satisfy the check of a later
        // one.
        logs.clear();
        const int before = glasses->requestCount(key(ControlInRequest::GetPairingModeStatus0));
        glasses->scriptStatus(ControlInRequest::GetPairingModeStatus0, c.replies);
        auto result = kPolled[0].run(*ctl);
        EXPECT_EQ(static_cast<bool>(result), c.succeeds);
        if (c.logLine) {
            EXPECT_TRUE(logs.contains(c.logLine));
        }
        EXPECT_EQ(glasses->requestCount(key(ControlInRequest::GetPairingModeStatus0)) - before, c.reads);
    }
    // Each operation's failure message names its wand.
    for (const auto& op : kPolled) {
        SCOPED_TRACE(op.name);
        glasses->scriptStatus(op.statusRequest, {{2}});
        EXPECT_FALSE(op.run(*ctl));
        EXPECT_TRUE(logs.contains(op.failed));
    }
}

// The second member of the setting is wrong on purpose in both calls. The request ignores it and
// derives the size from the mode and the key array: 0 for Host, 6 for User.
TEST_F(Requests, PairingSendsTheKeyOnlyForUserMode) {
    start();
    // This array hides the fixture's key() helper for the rest of the test.
    const std::array<char, 6> key{'a', 'b', 'c', 'd', 'e', 'f'};
    ASSERT_TRUE(ctl->sendSetPairingMode({static_cast<std::uint8_t>(proto::PairingMode::Host), 6, key}));
    auto sent = glasses->pairing();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->mode, 1);
    EXPECT_EQ(sent->keySize, 0);
    EXPECT_EQ(sent->key, (std::array<std::uint8_t, proto::kMaxPairingKey>{}));

    ASSERT_TRUE(ctl->sendSetPairingMode({static_cast<std::uint8_t>(proto::PairingMode::User), 0, key}));
    sent = glasses->pairing();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->mode, 2);
    EXPECT_EQ(sent->keySize, 6);
    EXPECT_EQ(std::string(sent->key.begin(), sent->key.begin() + 6), "abcdef");
}

TEST_F(Requests, WandSecretUpTo32Bytes) {
    start();
    std::vector<std::uint8_t> secret(32);
    // The bytes run from 1 to 32, all different and none zero, so a lost or shifted byte cannot
    // pass for padding.
    std::iota(secret.begin(), secret.end(), 1);
    ASSERT_TRUE(ctl->sendSetWandSecret(3, secret.data(), secret.size()));
    auto sent = glasses->secret();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->wandHandle, 3);
    EXPECT_EQ(sent->length, 32);
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), sent->secret.begin()));

    // The 33rd byte exceeds the limit. The refusal comes before any transfer, which is why the
    // request count below stays at the 1 of the first call.
    secret.push_back(33);
    auto refused = ctl->sendSetWandSecret(3, secret.data(), secret.size());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::errc::invalid_argument);
    EXPECT_TRUE(logs.contains("error encoding SetWandSecret0Payload"));
    EXPECT_EQ(glasses->requestCount(key(ControlOutRequest::SetWandSecret0)), 1);
}

// Walks through the status values of the version reply: 0 is an answer, 1 means not ready yet, and
// others are errors.
TEST_F(Requests, FirmwareVersion) {
    start();
    glasses->setFirmwareVersion(0, sim::ctl::FirmwareVersionStrings{1, 4, 2, {"rc", "1"}, {"b7"}});
    auto version = ctl->sendGetFirmwareVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->toString(), "1.4.2-rc.1+b7");

    // Status 0 without version strings is still a success and gives the zero version.
    glasses->setFirmwareVersion(0, std::nullopt);
    version = ctl->sendGetFirmwareVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->toString(), "0.0.0");

    logs.clear();
    // Not ready is an expected state that the caller retries, so it comes back as an error code
    // with nothing logged.
    glasses->setFirmwareVersion(1, std::nullopt);
    version = ctl->sendGetFirmwareVersion();
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error(), std::errc::resource_unavailable_try_again);
    EXPECT_TRUE(logs.empty());

    glasses->setFirmwareVersion(7, std::nullopt);
    EXPECT_FALSE(ctl->sendGetFirmwareVersion());
    EXPECT_TRUE(logs.contains("failed reading firmware version with unknown status: 7"));
}

// Follows the descriptions through the whole chain: the reply is decoded, the tracker is told, and
// the tracker calls back to set an LED mode, which goes out as a further control request.
TEST_F(Requests, WandDescriptionsReachTheTrackerWhichSetsLedModes) {
    start();
    for (std::size_t count : {0u, 2u, 8u}) {
        SCOPED_TRACE(count);
        std::vector<proto::WandDescription> wands(count);
        for (std::size_t i = 0; i < count; ++i) {
            wands[i].handle = static_cast<std::uint8_t>(10 + i);
            wands[i].pcbRevision = static_cast<std::uint32_t>(i);
        }
        glasses->setWands(wands);
        auto described = ctl->sendGetWandDescriptions();
        ASSERT_TRUE(described);
        EXPECT_EQ(*described, wands);
    }
    const auto handles = tracker->describedHandles();
    // The rounds of 0, 2 and 8 wands add up to 10. The last wand of the last round has handle 10 +
    // 7 = 17, and the recording tracker asks for mode 17 + 40 = 57.
    ASSERT_EQ(handles.size(), 10u);
    const auto leds = glasses->ledModes();
    ASSERT_EQ(leds.size(), 10u);
    EXPECT_EQ(leds.back().wandHandle, 17);
    EXPECT_EQ(leds.back().ledMode, 57);
}

// The same lost device is treated in two ways: the description query returns the error silently,
// the LED request logs it as well.
TEST_F(Requests, UnpluggedGlassesGiveDeviceGone) {
    start();
    bus->unplug(*glasses);
    // Drops whatever the unplugging itself logged, so that the check for an empty log concerns the
    // query.
    logs.clear();
    auto described = ctl->sendGetWandDescriptions();
    ASSERT_FALSE(described);
    EXPECT_EQ(described.error(), std::errc::no_such_device);
    EXPECT_TRUE(logs.empty());
    auto led = ctl->sendSetWandLedsMode(1, 2);
    ASSERT_FALSE(led);
    EXPECT_EQ(led.error(), std::errc::no_such_device);
    EXPECT_TRUE(logs.contains("error sending SetWandLedsMode0"));
}

TEST_F(Requests, RebootReenumeratesAsTheBootloader) {
    start();
    ASSERT_TRUE(ctl->sendRebootToBootloader());
    // The bootloader takes the place of the running glasses: one device remains, with another
    // product id but the same serial.
    const auto devices = bus->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]->pid(), sim::usb::kBootloaderPid);
    EXPECT_EQ(devices[0]->serial(), kSerial);
}

TEST_F(Requests, SensorDataControlSwitchesTheLogStream) {
    start();
    std::vector<std::string> texts;
    // The callback can run on another thread than the test body, so both take this mutex before
    // they touch texts.
    std::mutex mutex;
    ctl->setLogDataCallback([&](const std::uint8_t* data, std::size_t size) {
        // The record starts one byte past the aligned receive buffer.
        const std::vector<std::uint8_t> aligned(data, data + size);
        const auto* record = flatbuffers::GetRoot<sim::ctl::schema::SensorDataRecord>(aligned.data());
        std::lock_guard lock(mutex);
        texts.push_back(record->payload_as_TextLogRecord()->text()->str());
    });
    sensors::recording::StreamConfig config;
    config.parameter = 77;
    // Entry 8 is the one this test toggles to open and close the log stream; the other values are
    // there to show that the whole configuration arrives.
    config.enables[8] = 1;
    config.enables[4] = 2;
    ASSERT_TRUE(ctl->sendSensorDataControl(config));
    EXPECT_EQ(glasses->streamConfig(), config);
    glasses->queueLog("first");
    config.enables[8] = 0;
    ASSERT_TRUE(ctl->sendSensorDataControl(config));
    glasses->queueLog("dropped");
    config.enables[8] = 1;
    ASSERT_TRUE(ctl->sendSensorDataControl(config));
    glasses->queueLog("second");
    // Waits for two texts and then compares them, so "dropped" would show up in second place had
    // it been sent.
    waitUntil([&] {
        std::lock_guard lock(mutex);
        return texts.size() == 2;
    });
    std::lock_guard lock(mutex);
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace hmd::client::testing
