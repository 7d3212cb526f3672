/*
 * Checks the home screen's logic without a window. The card's look and the tap counter are plain
 * functions of their input and run from tables of cases. The screen and card objects run on a fake
 * model, whose channel holds each request until the test answers it with a value or an error. That
 * lets a test look at the state while a request is still out, and again after the answer.
 */
#include "velmora/home/home_screen.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/testing/fake_model.h"

namespace velmora::home {
namespace {

using channel::FakeChannel;
using channel::Map;
using channel::Value;
using model::BootloaderStatus;
using model::ConnectedDevice;
using model::HmdLockStatus;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(GlassesCardView, FollowsTheDeviceKindAndItsState) {
    struct Case {
        const char* name;
        std::int64_t type;
        std::optional<BootloaderStatus> status;
        std::optional<HmdLockStatus> holder;
        CardView want;
    };
    // Types 1 to 4 are boot ROM, bootloader, running and rebooting glasses; 0 stands for a type
    // the switch does not know. The bootloader rows also check the texts of
    // bootloaderStatusToString.
    const Case cases[] = {
        {"other device", 0, {}, {}, {"Unknown Device", "unknown.png", "", false, ""}},
        {"boot ROM", 1, {}, {}, {"Glasses (Unflashed)", "glasses_mv.png", "clock", false, "Standby"}},
        {"bootloader, no record", 2, {}, {}, {"Glasses", "glasses.png", "spinner", false, "Initializing..."}},
        {"bootloader, loading", 2, BootloaderStatus{0x1000, 0, "G"}, {},
         {"Glasses", "glasses.png", "spinner", false, "Loading Firmware..."}},
        {"bootloader, slow port", 2, BootloaderStatus{0, 0x100000000004, "G"}, {},
         {"Glasses", "glasses.png", "usb", true, "Unsupported USB Port"}},
        {"bootloader, error", 2, BootloaderStatus{0, 0x2a, "G"}, {},
         {"Glasses", "glasses.png", "error", true, "Error : 0x2a"}},
        {"running, free", 3, {}, {}, {"Glasses", "glasses.png", "moon", false, "Ready (standby)"}},
        {"running, held", 3, {}, HmdLockStatus{"Sandbox"}, {"Glasses", "glasses.png", "eye", true, "Sandbox"}},
        {"rebooting", 4, {}, {}, {"Glasses", "glasses.png", "spinner", false, "Starting..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = glassesCardView(ConnectedDevice{c.type, "G"}, c.status ? &*c.status : nullptr, c.holder);
        EXPECT_EQ(v.defaultTitle, c.want.defaultTitle);
        EXPECT_EQ(v.image, c.want.image);
        EXPECT_EQ(v.icon, c.want.icon);
        EXPECT_EQ(v.iconOrange, c.want.iconOrange);
        EXPECT_EQ(v.text, c.want.text);
    }
}

TEST(TapSeries, FiveTapsEachWithinHalfASecondCompleteASeries) {
    struct Case {
        const char* name;
        std::vector<int> gapsMs;  // before each tap after the first
        int completed;
    };
    // In the second case the 600 ms pause drops the count of four and the last tap counts as one.
    // In the third the first tap is dropped and the five after the pause complete the series. Nine
    // gaps make ten taps, so two series.
    const Case cases[] = {
        {"five taps 400 ms apart", {400, 400, 400, 400}, 1},
        {"four quick taps, a pause, one more", {100, 100, 100, 600}, 0},
        {"a pause, then five quick taps", {600, 100, 100, 100, 100}, 1},
        {"ten quick taps", {50, 50, 50, 50, 50, 50, 50, 50, 50}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TapSeries taps;
        auto now = TapSeries::Clock::time_point{} + 1h;
        int completed = taps.tap(now);
        // Each tap adds 1 when it completes a series, else 0. The time is a value moved on by
        // hand, so the test never waits.
        for (int gap : c.gapsMs) completed += taps.tap(now += std::chrono::milliseconds(gap));
        EXPECT_EQ(completed, c.completed);
    }
}

struct HomeTest : ::testing::Test, testing::FakeModel {};

TEST_F(HomeTest, RowsAreKeyedByDeviceAndACardStopsFollowingItsGlassesWhenItGoes) {
    HomeScreenState home(config, [] { return TapSeries::Clock::now(); });
    auto* rows = home.devices();
    connect({{3, "G1"}, {3, "G2"}});
    ASSERT_EQ(rows->rowCount(), 2);
    // A persistent index moves along with its row and turns invalid if the model is reset. Row 0
    // further down therefore proves that G1's row was removed and G2's was kept.
    QPersistentModelIndex second = rows->index(1);

    auto cardOne = std::make_unique<GlassesCardState>(config, ConnectedDevice{3, "G1"});
    GlassesCardState cardTwo(config, ConnectedDevice{3, "G2"});
    ASSERT_TRUE(channel.answerValue("queryHmdLock", Value()));  // G1: free
    // The queries are answered in the order the cards asked: the empty value above went to G1,
    // this holder goes to G2.
    ASSERT_TRUE(channel.answerValue("queryHmdLock", Value(Map{{"deviceId", "G2"}, {"displayName", "Sandbox"}})));
    EXPECT_EQ(cardTwo.stateText(), "Sandbox");
    EXPECT_EQ(cardTwo.icon(), "eye");

    connect({{3, "G2"}});
    ASSERT_EQ(rows->rowCount(), 1);
    EXPECT_EQ(second.row(), 0) << "the second pair keeps its row, and so its card";
    EXPECT_EQ(rows->data(rows->index(0), DeviceListModel::IdRole).toString(), "G2");
    // Destroying the card unfollows the lock of its own glasses; G2 must still be polled, because
    // its card lives on.
    cardOne.reset();  // what the list does with the row that went
    EXPECT_FALSE(config.isPollingHmdLock("G1"));
    EXPECT_TRUE(config.isPollingHmdLock("G2"));
    EXPECT_EQ(cardTwo.stateText(), "Sandbox");

    // The lock released: the next poll shows the glasses free.
    config.onHmdLocksCallback("G2", std::nullopt);
    EXPECT_EQ(cardTwo.stateText(), "Ready (standby)");
    EXPECT_EQ(cardTwo.icon(), "moon");
}

TEST_F(HomeTest, TheCardTitleIsTheFriendlyNameUnlessItIsEmpty) {
    GlassesCardState card(config, ConnectedDevice{3, "G1"});
    EXPECT_EQ(card.title(), "Glasses");
    ASSERT_TRUE(channel.answerValue("getStringSetting", Value("Lab pair")));
    EXPECT_EQ(card.title(), "Lab pair");

    // While the next read is out the title stays; an empty name gives the default.
    config.onHmdLocksCallback("G1", std::nullopt);
    EXPECT_EQ(card.title(), "Lab pair");
    // Both the lock report and earlier steps may have left reads waiting. The loop answers until
    // none is left, so that no late "Lab pair" can follow.
    while (channel.answerValue("getStringSetting", Value(""))) {}
    EXPECT_EQ(card.title(), "Glasses");
    card.refresh();
    ASSERT_TRUE(channel.answerError("getStringSetting", "Failed"));
    EXPECT_EQ(card.title(), "Glasses");
}

TEST_F(HomeTest, TheFifthQuickLogoTapTogglesDeveloperModeAndSaysSo) {
    // The mode as the service stores it, read before the taps.
    (void)config.getDeveloperMode();
    // The stored mode is known as off before the first tap, so the first toggle must switch it on.
    ASSERT_TRUE(channel.answerValue("getIntegerSetting", Value(0)));
    auto now = TapSeries::Clock::time_point{} + 1h;
    HomeScreenState home(config, [&] { return now; });
    std::vector<std::string> told;
    config.addNoticeListener([&](const std::string& t) { told.push_back(t); });
    // Ten taps 100 ms apart complete two series, at the fifth and the tenth, which gives the two
    // writes counted below. Neither is answered yet, so nothing may have been told.
    for (int i = 0; i < 10; ++i) {
        home.onLogoTap();
        now += 100ms;
    }
    EXPECT_TRUE(told.empty()) << "said once the service has stored it";
    EXPECT_EQ(channel.count("setIntegerSetting"), 2u);
    while (channel.answerValue("setIntegerSetting", Value())) {}
    EXPECT_THAT(told, ElementsAre("Developer mode enabled", "Developer mode disabled"));

    // A mode the service did not store stays as it was.
    for (int i = 0; i < 5; ++i) {
        home.onLogoTap();
        now += 100ms;
    }
    // The write fails this time, so the notice carries the error's message in place of "enabled".
    ASSERT_TRUE(channel.answerError("setIntegerSetting", "NotConnected"));
    EXPECT_EQ(told.back(), "Developer mode was not changed: the service is not reachable");
    std::optional<bool> mode;
    config.getDeveloperMode().then([&](std::optional<bool> m) { mode = m; });
    // The mode is still off, as the second toggle left it. An answer that had not come yet would
    // leave the optional empty and fail here.
    EXPECT_EQ(mode, std::optional<bool>(false));
}

}  // namespace
}  // namespace velmora::home
