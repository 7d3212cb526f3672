// The home screen in a real window against the real service on simulated glasses.
#include <gtest/gtest.h>

#include "velmora/model/config.h"
#include "velmora/testing/window_harness.h"

namespace velmora::home {
namespace {

struct HomeWindowTest : ::testing::Test {
    testing::WindowHarness h;
    std::string shown() { return h.visibleTexts().join(" | ").toStdString(); }
};

TEST_F(HomeWindowTest, ListsTheGlassesAndLeadsToTheDrawerTheAboutDialogAndDeveloperMode) {
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << shown();
    EXPECT_NE(h.find("glassesCard_QV000001"), nullptr);
    EXPECT_EQ(h.find("Service disconnected"), nullptr);
    EXPECT_TRUE(h.screenshot("home.png"));

    ASSERT_TRUE(h.click("drawerButton"));
    ASSERT_TRUE(h.waitForText("Release Notes")) << shown();
    EXPECT_TRUE(h.waitForText("Quorvane"));
    EXPECT_TRUE(h.waitForText("Settings"));
    EXPECT_TRUE(h.screenshot("home_drawer.png"));

    ASSERT_TRUE(h.click("About"));
    ASSERT_TRUE(h.waitForText("1.0.0 - Ambrevo")) << shown();
    EXPECT_TRUE(h.waitForText("Velmora"));
    EXPECT_TRUE(h.waitForNoText("Release Notes")) << "the drawer closes";
    EXPECT_TRUE(h.screenshot("home_about.png"));

    for (int tap = 0; tap < 5; ++tap) ASSERT_TRUE(h.click("aboutLogo"));
    ASSERT_TRUE(h.waitForText("Developer mode enabled")) << shown();
    EXPECT_EQ(h.config().getDeveloperMode().isReady(), true);
    std::optional<bool> mode;
    h.config().getDeveloperMode().then([&](std::optional<bool> on) { mode = on; });
    EXPECT_EQ(mode, std::optional<bool>(true));
    EXPECT_TRUE(h.screenshot("home_developer_mode.png"));

    ASSERT_TRUE(h.click("View Licenses"));
    ASSERT_TRUE(h.waitForText("Licenses")) << shown();
    EXPECT_TRUE(h.screenshot("home_licences.png"));
}

TEST_F(HomeWindowTest, ShowsTheServiceDisconnectedWhenTheServiceGoes) {
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << shown();
    ASSERT_TRUE(h.stopService());
    ASSERT_TRUE(h.waitForText("Service disconnected")) << shown();
    EXPECT_TRUE(h.waitForNoText("Ready (standby)")) << "the list gives way to the notice";
    ASSERT_TRUE(h.click("Service disconnected"));
    ASSERT_TRUE(h.waitForText("Help")) << shown();
    EXPECT_TRUE(h.screenshot("home_disconnected.png"));
}

}  // namespace
}  // namespace velmora::home
