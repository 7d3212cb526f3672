/*
 * Drives the wizard through its public methods over the real model and client, with a fake channel
 * in place of the service. The fixture reports the service as reachable; the tests then press
 * buttons, answer the waiting calls or send pairing events, and check the page, the code, the
 * calls that reached the channel and the signals counted in closes and homes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "velmora/channel/fake_channel.h"
#include "velmora/pair_wand/pair_wand_screen.h"

namespace velmora::pair_wand {
namespace {

using channel::FakeChannel;
using channel::Map;
using channel::Value;
using ::testing::HasSubstr;

// The order of the members matters: the screen is destroyed before config, client and channel,
// through which its destructor unsubscribes and cancels.
struct PairWandTest : ::testing::Test {
    FakeChannel channel;
    service::UiServiceClient client{channel, [](const std::string&) {}, [] {}};
    // The factory hands out no timer, so polls do not repeat by themselves and a test decides when
    // the next one happens.
    model::Config config{client, [](auto, auto) { return std::unique_ptr<model::PollTimer>(); }};
    std::unique_ptr<PairWandScreen> screen = std::make_unique<PairWandScreen>(config, model::ConnectedDevice{3, "QV1"});
    int closes = 0;
    int homes = 0;

    PairWandTest() {
        // The service is reachable: the wizard starts pairings.
        EXPECT_EQ(channel.call("onServiceState", Value(std::int64_t{1})), std::nullopt);
        QObject::connect(screen.get(), &PairWandScreen::closeRequested, [this] { ++closes; });
        QObject::connect(screen.get(), &PairWandScreen::homeRequested, [this] { ++homes; });
    }
    void event(std::int64_t status, const std::string& code = "") {
        ASSERT_EQ(channel.call("onWandPairingEvent", Map{{"deviceId", "QV1"}, {"status", status}, {"code", code}}),
                  std::nullopt);
    }
    // Answers the waiting pairWand call itself, which is where the code comes from; event() sends
    // what the service reports later.
    void answerPairing(std::int64_t status, const std::string& code) {
        ASSERT_TRUE(channel.answerValue("pairWand", Map{{"deviceId", "QV1"}, {"status", status}, {"code", code}}));
    }
};

TEST_F(PairWandTest, TheLedPatternsLeadThroughTheHelpPagesBackToTheStart) {
    enum Step { Primary, Secondary, Off, FlashingBlue, FlashingRed };
    struct Walk {
        std::vector<Step> steps;
        std::vector<int> pages;
    };
    // pages[i] is the page expected after steps[i]. The walks share one screen, so each has to end
    // on kGettingStarted, where Secondary opens the LED page for the next.
    const Walk walks[] = {
        {{Secondary, Off, Primary}, {kLedPattern, kNoPower, kGettingStarted}},
        {{Secondary, FlashingBlue, Primary, Primary}, {kLedPattern, kAlreadyConnected, kDisconnect, kGettingStarted}},
        {{Secondary, FlashingRed, Primary}, {kLedPattern, kDisconnect, kGettingStarted}},
    };
    for (const auto& walk : walks) {
        for (std::size_t i = 0; i < walk.steps.size(); ++i) {
            switch (walk.steps[i]) {
            case Primary: screen->primary(); break;
            case Secondary: screen->secondary(); break;
            case Off: screen->chooseLedMode(0); break;
            case FlashingBlue: screen->chooseLedMode(1); break;
            case FlashingRed: screen->chooseLedMode(2); break;
            }
            EXPECT_EQ(screen->page(), walk.pages[i]) << "step " << i;
        }
    }
    // The help pages only move between each other: no walk may start a pairing or close the
    // wizard.
    EXPECT_EQ(channel.count("pairWand"), 0u);
    EXPECT_EQ(closes, 0);
}

TEST_F(PairWandTest, CancellingBeforeAnyPairingStillCancelsOnTheWayOut) {
    screen->secondary();
    screen->chooseLedMode(1);
    ASSERT_EQ(screen->content()["title"].toString(), "Already connected");
    screen->secondary();  // "Cancel pairing"
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(channel.count("cancelPairWand"), 0u) << "the cancel belongs to the wizard's removal";
    // Destroying the screen stands for each way of closing it, since the cancel is sent from the
    // destructor.
    screen.reset();
    ASSERT_EQ(channel.count("cancelPairWand"), 1u);
    EXPECT_EQ(*channel.pending("cancelPairWand")[0]->argument.get<std::string>(), "QV1");
    // The wizard was the only follower of these glasses, so their polling ends with it.
    EXPECT_FALSE(config.isPollingWands("QV1"));
}

TEST_F(PairWandTest, ThePairingCodeShowsAndAPairedWandConnects) {
    screen->primary();  // "Ok, it's solid blue"
    EXPECT_EQ(screen->page(), kPairingCode) << "at once, before the service answers";
    EXPECT_EQ(screen->pairingCode(), "");
    // Status 1 is neither a failure nor still waiting, so the code is stored and the page stays.
    answerPairing(1, "ABBA");
    EXPECT_EQ(screen->pairingCode(), "A B B A");

    event(3);  // still waiting
    EXPECT_EQ(screen->page(), kPairingCode);
    event(5);
    EXPECT_EQ(screen->page(), kConnected);
    screen->primary();  // "Done"
    EXPECT_EQ(closes, 1);
}

TEST_F(PairWandTest, StartingAgainWhileThePairingRunsKeepsTheFirstCode) {
    screen->chooseLedMode(3);  // ignored: not the LED page
    EXPECT_EQ(channel.count("pairWand"), 0u);
    screen->primary();
    answerPairing(1, "ABAB");
    // Only the page changes; the pairing runs on, which is why an event can still arrive on the
    // LED page.
    screen->primary();  // "It didn't work"
    ASSERT_EQ(screen->page(), kLedPattern);
    event(5);
    EXPECT_EQ(screen->page(), kLedPattern) << "a paired wand moves on only from the code page";

    screen->chooseLedMode(3);  // "Solid blue"
    EXPECT_EQ(screen->page(), kPairingCode);
    // The second start is refused while the first pairing runs, so the first code is still the one
    // to enter and has to stay on show.
    ASSERT_TRUE(channel.answerError("pairWand", "PairingInProgress"));
    EXPECT_EQ(screen->pairingCode(), "A B A B");
    EXPECT_EQ(channel.count("cancelPairWand"), 0u);
}

TEST_F(PairWandTest, AnEndedPairingLogsItsStatusAndShowsTheError) {
    core::testing::TempDir dir;
    // The log is set before the pairing starts. Each line is flushed as it is written, so the file
    // can be read while the log is still open.
    config.setLog(std::make_unique<model::Log>(dir.path() / "console.log"));
    screen->primary();
    answerPairing(1, "ABAB");
    // Status 4 has no case of its own and reaches the default branch, which logs the number.
    event(4);
    EXPECT_EQ(screen->page(), kOops);
    EXPECT_THAT(core::testing::readFile(dir.path() / "console.log"), HasSubstr(" | E | Unhandled wand callback! : 4\n"));
    screen->primary();  // "Ok"
    EXPECT_EQ(closes, 1);
}

TEST_F(PairWandTest, APairingThatEndedWithoutAnAnswerIsShownAsAFailure) {
    core::testing::TempDir dir;
    config.setLog(std::make_unique<model::Log>(dir.path() / "console.log"));
    screen->primary();
    answerPairing(1, "ABAB");
    // Status 0 also ends on the error page but has its own log message, not the one for unhandled
    // statuses.
    event(0);
    EXPECT_EQ(screen->page(), kOops);
    EXPECT_THAT(core::testing::readFile(dir.path() / "console.log"),
                HasSubstr(" | E | Wand pairing ended without an answer from the service\n"));
}

// A pairing that did not start has no code and no events to wait for.
TEST_F(PairWandTest, AFailedStartIsShownAsAFailure) {
    screen->primary();
    // The failure comes as the answer to the start itself, while the code page is already open and
    // still without a code.
    ASSERT_TRUE(channel.answerError("pairWand", "InvalidState"));
    EXPECT_EQ(screen->page(), kOops);
    EXPECT_EQ(screen->pairingCode(), "");
}

// While the service is away the wizard starts nothing, and says so.
TEST_F(PairWandTest, NoPairingStartsWhileTheServiceIsAway) {
    ASSERT_EQ(channel.call("onServiceState", Value(std::int64_t{0})), std::nullopt);
    EXPECT_FALSE(screen->serviceConnected());
    EXPECT_FALSE(screen->content()["primaryEnabled"].toBool()) << "\"Ok, it's solid blue\" starts a pairing";
    EXPECT_TRUE(screen->content()["secondaryEnabled"].toBool());
    // Calls the method directly, past the disabled button, to show that the action itself is
    // refused too.
    screen->primary();
    EXPECT_EQ(screen->page(), kGettingStarted);
    screen->secondary();
    ASSERT_EQ(screen->page(), kLedPattern);
    EXPECT_FALSE(screen->ledModeList()[3].toMap()["enabled"].toBool()) << "solid blue starts a pairing";
    EXPECT_TRUE(screen->ledModeList()[0].toMap()["enabled"].toBool());
    screen->chooseLedMode(3);
    EXPECT_EQ(channel.count("pairWand"), 0u);

    ASSERT_EQ(channel.call("onServiceState", Value(std::int64_t{1})), std::nullopt);
    screen->chooseLedMode(3);
    // Exactly one call: the choice made while the service was away was dropped, not kept for its
    // return.
    EXPECT_EQ(channel.count("pairWand"), 1u);
    EXPECT_EQ(screen->page(), kPairingCode);
}

TEST_F(PairWandTest, LostGlassesSendTheUserHomeOnce) {
    // Answers the poll that the wizard's own subscription made; a normal answer must not send the
    // user home.
    ASSERT_TRUE(channel.answerValue("getWands", Map{{"deviceId", "QV1"}, {"statuses", channel::List{}},
                                                    {"currentVersion", R"({"major":1,"minor":0,"patch":0})"}}));
    EXPECT_EQ(homes, 0);
    // Both rounds report the glasses as gone, and the wizard hears both, yet it may ask for the
    // home screen only once.
    for (int poll = 0; poll < 2; ++poll) {
        config.getAndFollowWands("QV1", [](const model::WandsUpdate&, bool) {});  // one more poll of the glasses
        ASSERT_TRUE(channel.answerError("getWands", "DeviceNotFound"));
    }
    EXPECT_EQ(homes, 1);
}

TEST_F(PairWandTest, EventsAfterTheWizardHasClosedAreIgnored) {
    screen->primary();
    screen.reset();
    // The answer and both events come after the screen is gone, while config and its callbacks
    // live on. Nothing may reach the wizard, and the single cancel is the destructor's.
    answerPairing(1, "ABAB");
    event(5);
    event(4);
    EXPECT_EQ(channel.count("cancelPairWand"), 1u);
}

TEST(PairWandRoute, TakesTheDeviceFromEitherForm) {
    model::ConnectedDevice d{3, "QV000001"};
    EXPECT_EQ(deviceFromArgument(QVariant::fromValue(d)), d);
    // The map holds the type as an int, which the conversion to a 64-bit number accepts, so both
    // forms give an equal device.
    EXPECT_EQ(deviceFromArgument(QVariantMap{{"type", 3}, {"id", "QV000001"}}), d);
}

}  // namespace
}  // namespace velmora::pair_wand
