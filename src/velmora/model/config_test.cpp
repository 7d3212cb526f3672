/*
 * Drives the device model through a fake service channel and hand-ticked timers, so polls, answers
 * and notifications come when a test asks for them. The fixture wires channel, client, timers and
 * model together, and listeners record what they receive as short strings ending in the isDefault
 * flag, which the tests compare as whole sequences. The order of answers matters: an answer goes
 * to the oldest open call of the named method, so the first subscriber's fetch is answered before
 * the second's. The last three tests need no fixture and check the bootloader status text and the
 * console log directly.
 */
#include "velmora/model/config.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "core/temp_dir.h"
#include "velmora/channel/fake_channel.h"

namespace velmora::model {
namespace {

using channel::FakeChannel;
using channel::List;
using channel::Map;
using channel::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Timers that tick only when the test says so.
struct ManualTimers {
    struct Timer : PollTimer {
        // Registers itself with the owner on construction, and the destructor takes it out again,
        // so running lists exactly the timers that are alive. The owner is held by reference and
        // must outlive its timers.
        Timer(ManualTimers& o, std::string n, std::function<void()> t) : owner(o), name(std::move(n)), tick(std::move(t)) {
            owner.running.push_back(this);
        }
        ~Timer() override { std::erase(owner.running, this); }
        ManualTimers& owner;
        std::string name;
        std::function<void()> tick;
    };
    std::vector<Timer*> running;
    // Loops over a copy because a tick runs model code that may start another timer, and a push
    // into running would invalidate the loop's iterators. A timer started by a tick first ticks in
    // the next round.
    void tickAll() {
        auto copy = running;
        for (auto* t : copy) t->tick();
    }
    // The returned factory captures this, so the ManualTimers object must stay in place as long as
    // the model can start timers. Each timer made through it also has its period checked against
    // one second.
    TimerFactory factory() {
        return [this](std::chrono::milliseconds period, std::function<void()> tick) -> std::unique_ptr<PollTimer> {
            EXPECT_EQ(period, std::chrono::milliseconds(1000));
            return std::make_unique<Timer>(*this, "", std::move(tick));
        };
    }
};

// The doubled braces are fmt's escape for literal ones, and both string pieces are joined before
// formatting. The session number fills two places: wandJson(1, 1) gives sessionId 1, mappedId 1
// and serial "W1".
std::string wandJson(int session, int mapped) {
    return fmt::format(R"({{"sessionId":{},"mappedId":{},"majorVersion":1,"minorVersion":0,"patchVersion":0,)"
                       R"("pcbRevision":0,"imuChip":0,"statusFlags":0,"hash":"","serial":"W{}"}})",
                       session, mapped, session);
}
// Each status and the version travel as JSON text inside the reply map, not as nested maps.
// Sessions {1, 2} make a list of two strings, whose mapped IDs equal their session IDs.
Value wandsReply(const std::string& id, std::vector<int> sessions) {
    List statuses;
    for (int s : sessions) statuses.emplace_back(wandJson(s, s));
    return Map{{"deviceId", id}, {"statuses", statuses}, {"currentVersion", R"({"major":1,"minor":2,"patch":3})"}};
}

// Member order matters here: config refers to client and to timers, and its remaining poll timers
// erase themselves from timers.running when it is destroyed. Being declared last, it is built last
// and destroyed first. The lines the client prints end up in printed.
struct ConfigTest : ::testing::Test {
    FakeChannel channel;
    std::vector<std::string> printed;
    service::UiServiceClient client{channel, [this](const std::string& l) { printed.push_back(l); }, [] {}};
    ManualTimers timers;
    Config config{client, timers.factory()};
};

TEST_F(ConfigTest, WandPollsStartWithTheFirstFollowerAndStopWithTheLast) {
    std::vector<std::string> first, second;
    // Makes a listener that appends to the given vector by reference, so the vector has to outlive
    // the subscription.
    auto record = [](std::vector<std::string>& out) {
        return [&out](const WandsUpdate& u, bool isDefault) {
            out.push_back(fmt::format("{} {} {} {}", u.deviceId, u.error, u.wands ? std::to_string(u.wands->size()) : "none",
                                      isDefault));
        };
    };
    auto a = config.getAndFollowWands("G1", record(first));
    EXPECT_EQ(channel.count("getWands"), 1u);
    EXPECT_TRUE(config.isPollingWands("G1"));
    // The double space is the empty error field; "none" means that no wand list is cached yet,
    // which differs from a list of size 0.
    EXPECT_THAT(first, ElementsAre("G1  none true"));

    auto b = config.getAndFollowWands("G1", record(second));
    EXPECT_EQ(channel.count("getWands"), 2u) << "every follower gets an immediate poll";
    EXPECT_EQ(timers.running.size(), 1u) << "one timer per pair of glasses";

    // One answer reaches both followers: a poll's result belongs to the glasses, not to the
    // subscription that caused the poll.
    channel.answerValue("getWands", wandsReply("G1", {1, 2}));
    EXPECT_THAT(first, ElementsAre("G1  none true", "G1  2 false"));
    EXPECT_THAT(second, ElementsAre("G1  none true", "G1  2 false"));

    timers.tickAll();
    EXPECT_EQ(channel.count("getWands"), 3u);
    channel.answerError("getWands", "DeviceNotFound");  // the second subscription's poll
    // A failed poll is also delivered to the followers, with the error and without wands, and it
    // clears the two wands cached by the answer before.
    EXPECT_EQ(first.back(), "G1 DeviceNotFound none false");
    EXPECT_EQ(config.wands("G1"), std::nullopt);

    config.unfollowWands("G1", 9999);  // never added: nothing changes
    config.unfollowWands("G1", a);
    EXPECT_TRUE(config.isPollingWands("G1"));
    config.unfollowWands("G1", b);
    EXPECT_FALSE(config.isPollingWands("G1"));
    // Timers leave this list in their destructor, so an empty list shows that the model destroyed
    // the timer as well as forgetting the device.
    EXPECT_TRUE(timers.running.empty());
}

TEST_F(ConfigTest, HmdLockPollsFollowTheirSubscribersAndDeliverNoHolderAsNone) {
    std::vector<std::string> seen;
    auto id = config.getAndFollowHmdLocks("G1", [&](const std::string& d, const std::optional<HmdLockStatus>& s, bool def) {
        seen.push_back(fmt::format("{} {} {}", d, s ? s->displayName : "none", def));
    });
    channel.answerValue("queryHmdLock", Map{{"deviceId", "G1"}, {"displayName", "Sandbox"}});
    timers.tickAll();
    // The failed query arrives as an unset status with isDefault false, so a follower sees the
    // holder "Sandbox" go away. The client prints nothing about it, as the check on printed
    // confirms.
    channel.answerError("queryHmdLock", "DeviceNotFound");
    EXPECT_THAT(seen, ElementsAre("G1 none true", "G1 Sandbox false", "G1 none false"));
    EXPECT_THAT(printed, IsEmpty());
    config.unfollowHmdLocks("G1", id);
    EXPECT_FALSE(config.isPollingHmdLock("G1"));
}

TEST_F(ConfigTest, SubscriptionsGetTheCacheThenTheirOwnFetchAndNotificationsReachAll) {
    std::vector<std::string> first, second;
    auto devices = [](std::vector<std::string>& out) {
        return [&out](const std::vector<ConnectedDevice>& d, bool def) {
            out.push_back(fmt::format("{} {}", d.size(), def));
        };
    };
    // Each subscription sends its own fetch. The single answer below completes the first one, and
    // the second stays open for the rest of the test.
    config.getAndFollowConnectedDevices(devices(first));
    config.getAndFollowConnectedDevices(devices(second));
    channel.answerValue("getConnectedDevices", List{Value(R"({"type":3,"id":"G1","path":""})")});
    EXPECT_THAT(first, ElementsAre("0 true", "1 false"));
    EXPECT_THAT(second, ElementsAre("0 true")) << "a fetched value goes to its own subscriber only";
    EXPECT_THAT(config.connectedDevices(), IsEmpty()) << "and does not fill the cache";

    // A notification takes the other path from a fetch: it replaces the cache and reaches both
    // listeners, so second gets its first value that is not a default.
    ASSERT_EQ(channel.call("onDeviceConnect", List{Value(R"({"type":2,"id":"G2","path":""})")}), std::nullopt);
    EXPECT_EQ(first.back(), "1 false");
    EXPECT_EQ(second.back(), "1 false");
    EXPECT_EQ(config.connectedDevices(), (std::vector<ConnectedDevice>{{2, "G2"}}));
}

// A service that restarts announces nothing it already knew; what the screens
// show is fetched again whenever the service becomes reachable.
TEST_F(ConfigTest, BecomingConnectedFetchesDevicesStatusesAndFlagsForEveryone) {
    std::vector<std::string> seen;
    config.getAndFollowConnectedDevices([&](const std::vector<ConnectedDevice>& d, bool def) {
        if (!def) seen.push_back(fmt::format("devices {}", d.size()));
    });
    config.getAndFollowBootloaderStatus([&](const BootloaderStatusMap& s, bool def) {
        if (!def) seen.push_back(fmt::format("boot {}", s.size()));
    });
    config.getAndFollowFlags([&](std::optional<std::int64_t> v, bool def) {
        if (!def) seen.push_back(fmt::format("flags {}", v.value_or(-1)));
    });
    channel.calls.clear();  // the subscriptions' own fetches are not the point here
    // Scripted values answer calls as they are made, so the effects of a connection can be checked
    // right after onServiceState returns. They serve both rounds of the loop.
    channel.scriptValue("getConnectedDevices", List{Value(R"({"type":3,"id":"G1","path":""})")});
    channel.scriptValue("getBootloaderStatus", Map{{"statuses", List{Value(R"({"status":1,"errorCode":0,"id":"B1"})")}}});
    channel.scriptValue("getIntegerSetting", Value(5));

    // Two rounds show that the fetch belongs to every change from 0 to 1 and not just to the first
    // connection. The order of the three fetches is left open.
    for (int restart = 0; restart < 2; ++restart) {
        seen.clear();
        ASSERT_EQ(channel.call("onServiceState", Value(1)), std::nullopt);
        EXPECT_THAT(seen, ::testing::UnorderedElementsAre("devices 1", "boot 1", "flags 5"));
        ASSERT_EQ(channel.call("onServiceState", Value(0)), std::nullopt);
    }
    // Unlike a subscription's own fetch, the fetches made on connecting do fill the cache.
    EXPECT_EQ(config.uiFlags(), 5);
    EXPECT_EQ(config.bootloaderStatus().size(), 1u);
    seen.clear();
    ASSERT_EQ(channel.call("onServiceState", Value(0)), std::nullopt);
    EXPECT_THAT(seen, IsEmpty()) << "nothing to fetch while disconnected";
}

// The service forgets a client's boot configuration with its connection: what
// this run set goes again at every connection, and a run that set nothing
// leaves the service's defaults alone.
TEST_F(ConfigTest, EveryConnectionSendsTheBootConfigurationThisRunSet) {
    // Reads the whole call history, which this test does not clear, so its size counts the
    // configurations sent since the start.
    const auto sent = [&] {
        std::vector<std::string> out;
        for (const auto& c : channel.calls)
            if (c.method == "setBootConfig") out.push_back(c.argument.describe());
        return out;
    };
    ASSERT_EQ(channel.call("onServiceState", Value(1)), std::nullopt);
    EXPECT_THAT(sent(), IsEmpty());
    // Setting the fields sends nothing by itself; they are read at the next connection, hence the
    // step through state 0. The single entry counted afterwards comes from the second connection.
    config.bootFlags = 9;
    config.bootOverrideFile = "/fw/hmd.bin";
    ASSERT_EQ(channel.call("onServiceState", Value(0)), std::nullopt);
    ASSERT_EQ(channel.call("onServiceState", Value(1)), std::nullopt);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_THAT(sent()[0], ::testing::HasSubstr("flags: 9"));
    EXPECT_THAT(sent()[0], ::testing::HasSubstr("firmware: \"/fw/hmd.bin\""));
}

// A listener that subscribes or unsubscribes while it is notified must not cut
// the others off.
TEST_F(ConfigTest, ListenersMayChangeTheListWhileTheyAreNotified) {
    std::vector<std::string> calls;
    ListenerId second = 0;
    // Captures second by reference because its ID is assigned only after this listener has been
    // added. The immediate default call comes while second is still 0, so the listener returns
    // early then and changes the list in the real notification only.
    config.getAndFollowWands("G1", [&](const WandsUpdate&, bool def) {
        if (def) return;
        calls.push_back("first");
        config.unfollowWands("G1", second);
        config.getAndFollowWands("G1", [&](const WandsUpdate&, bool d) { if (!d) calls.push_back("late"); });
    });
    second = config.getAndFollowWands("G1", [&](const WandsUpdate&, bool def) { if (!def) calls.push_back("second"); });
    config.getAndFollowWands("G1", [&](const WandsUpdate&, bool def) { if (!def) calls.push_back("third"); });
    config.onWandsCallback("G1", "", std::vector<WandStatus>{}, WandVersion{});
    // The removed second listener is skipped although its turn had not come, and the one added
    // during the round waits for a later round. The third is still reached.
    EXPECT_THAT(calls, ElementsAre("first", "third"));
}

TEST_F(ConfigTest, AccessibilityKeysNameTheWandBySessionIdInHex) {
    // The ID is written without prefix or padding, so 0x1f becomes "1f". The second case has its
    // top bit set and must be formatted as unsigned.
    EXPECT_EQ(Config::getKeyForWandAccessFlags("G1", 0x1f), "hmd.wand.accessibility.G1.1f");
    EXPECT_EQ(Config::getKeyForWandAccessFlags("G1", 0xCAFE0001), "hmd.wand.accessibility.G1.cafe0001");
    std::vector<std::string> seen;
    config.getAndFollowWandAccessFlags("G1", 0x1f, [&](std::optional<std::int64_t> v, bool def) {
        seen.push_back(fmt::format("1f {} {}", v ? std::to_string(*v) : "none", def));
    });
    // Records real changes only, so the absence of "20 called" shows that a change for wand 1f
    // does not reach followers of another wand on the same glasses.
    config.getAndFollowWandAccessFlags("G1", 0x20, [&](std::optional<std::int64_t>, bool def) {
        if (!def) seen.push_back("20 called");
    });
    EXPECT_EQ(channel.calls[0].argument, Value("hmd.wand.accessibility.G1.1f"));
    config.onIntegerSettingChangeCallback("hmd.wand.accessibility.G1.1f", 3);
    config.onIntegerSettingChangeCallback("hmd.wand.accessibility.G1", 1);     // no wand part: ignored
    config.onIntegerSettingChangeCallback("hmd.wand.accessibility.G1.zz", 1);  // not hex: ignored
    config.onIntegerSettingChangeCallback("ui.notifier.flags", 1);             // comes as onUiFlags
    EXPECT_THAT(seen, ElementsAre("1f none true", "1f 3 false"));
    EXPECT_EQ(config.wandAccessFlags("G1", 0x1f), 3);
    EXPECT_EQ(config.uiFlags(), 0);
}

TEST_F(ConfigTest, IpdFallsBackToTheDefaultKey) {
    std::optional<double> ipd;
    // Maps a failure or a missing value to -1, so that an empty ipd can only mean that the future
    // has not completed.
    config.getIpd("G1").then([&](core::Result<std::optional<double>> r) { ipd = r && *r ? **r : -1; });
    EXPECT_EQ(channel.calls.back().argument, Value("hmd.params.ipd.value.G1"));
    channel.answerError("getFloatingSetting", "KeyNotFound");
    // The missing per-device key is not reported to the caller. It starts a second read, of the
    // default key, and the future completes with that one's 0.063.
    EXPECT_FALSE(ipd);
    channel.answerValue("getFloatingSetting", Value(0.063));
    EXPECT_EQ(channel.calls.back().argument, Value("hmd.params.ipd.default"));
    EXPECT_EQ(ipd, 0.063);
}

TEST_F(ConfigTest, DeveloperModeTogglesAtOnceWhenKnownAndAfterTheReadWhenNot) {
    core::testing::TempDir dir;
    config.setLog(std::make_unique<Log>(dir.path() / "console.log"));
    // The future is ready at once although the mode is unknown: it gives the unset mode, while the
    // call starts the read in the background.
    EXPECT_EQ(config.getDeveloperMode().isReady(), true);
    // Unset: toggling waits for the read.
    config.toggleDeveloperMode();
    EXPECT_EQ(channel.count("getIntegerSetting"), 1u) << "one read, however often it is asked for";
    EXPECT_EQ(channel.count("setIntegerSetting"), 0u);
    // The read gives 1, that is on, and the waiting toggle then writes its negation, 0.
    channel.answerValue("getIntegerSetting", Value(1));
    ASSERT_EQ(channel.pending("setIntegerSetting").size(), 1u);
    EXPECT_EQ(channel.pending("setIntegerSetting")[0]->argument,
              Value(Map{{"key", "ui.velmora.developer-mode"}, {"value", 0}}));
    // The outer optional tells whether the callback ran, the inner one whether the mode is known.
    // The mode already reads false here although the write has had no answer.
    std::optional<std::optional<bool>> mode;
    config.getDeveloperMode().then([&](std::optional<bool> m) { mode = m; });
    EXPECT_EQ(mode, std::optional<std::optional<bool>>(false));

    // With the mode known, this toggle takes effect without another read, so the count of reads
    // stays at 1.
    config.toggleDeveloperMode();
    config.getDeveloperMode().then([&](std::optional<bool> m) { mode = m; });
    EXPECT_EQ(mode, std::optional<std::optional<bool>>(true));
    EXPECT_EQ(channel.count("getIntegerSetting"), 1u);
    std::ifstream in(dir.path() / "console.log");
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_THAT(first, ::testing::EndsWith(" | D | Developer mode : Disabled"));
    EXPECT_THAT(second, ::testing::EndsWith(" | D | Developer mode : Enabled"));
}

TEST(BootloaderStatusText, NamesEveryState) {
    struct Case {
        std::optional<BootloaderStatus> status;
        std::string text;
    };
    // An unset status is passed as a null pointer. With status 0 the error code picks the text,
    // and codes without a text of their own appear in hexadecimal: 42 gives 0x2a. The first code
    // needs more than 32 bits. A status that is not recognised is shown in hexadecimal too.
    const std::vector<Case> cases = {
        {std::nullopt, "Initializing..."},
        {BootloaderStatus{0, 0x100000000004, "G"}, "Unsupported USB Port"},
        {BootloaderStatus{0, 42, "G"}, "Error : 0x2a"},
        {BootloaderStatus{1, 0, "G"}, "Ready to boot"},
        {BootloaderStatus{0x1000, 0, "G"}, "Loading Firmware..."},
        {BootloaderStatus{0x3002, 0, "G"}, "Rebooting..."},
        {BootloaderStatus{0x4000, 0, "G"}, "Unknown Status : 0x4000"},
    };
    for (const auto& c : cases) EXPECT_EQ(bootloaderStatusToString(c.status ? &*c.status : nullptr), c.text);
}

TEST(ConsoleLog, LinesCarryUtcTimeLevelAndMessage) {
    using namespace std::chrono;
    // Built from sys_days, so the time is UTC and the expected text does not depend on the
    // machine's time zone. The fraction keeps its precision: three digits for 123 ms, six for
    // 123456 µs.
    auto base = sys_days{year{2024} / 3 / 5} + hours{9} + minutes{8} + seconds{7};
    EXPECT_EQ(Log::formatLine(base + milliseconds{123}, Loglevel::LogInfo, "hi"), "2024-03-05T09:08:07.123Z | I | hi\n");
    EXPECT_EQ(Log::formatLine(base + microseconds{123456}, Loglevel::LogError, "x"),
              "2024-03-05T09:08:07.123456Z | E | x\n");
}

TEST(ConsoleLog, TruncatesItsFileAndFallsBackToStandardOutput) {
    core::testing::TempDir dir;
    auto file = dir.path() / "vlm_console.log";
    {
        // The inner scope closes the first log before the second opens the same file, as two runs
        // in a row would.
        Log log(file);
        log.warn("first run");
    }
    Log log(file);
    log.debug("second run");
    // The second log is still open while the file is read, so the line must have been written
    // through to the file by the time debug returns.
    std::ifstream in(file);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(all, ::testing::EndsWith(" | D | second run\n"));
    EXPECT_EQ(all.find("first run"), std::string::npos);

    ::testing::internal::CaptureStdout();
    // The directory "missing" is never created, so the file cannot be opened. Construction still
    // succeeds, hasHandle reports false and the lines go to standard output.
    Log unwritable(dir.path() / "missing" / "vlm_console.log");
    unwritable.info("to stdout");
    auto out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(unwritable.hasHandle());
    EXPECT_THAT(out, ::testing::EndsWith(" | I | to stdout\n"));
}

}  // namespace
}  // namespace velmora::model
