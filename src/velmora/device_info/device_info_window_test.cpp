// The device info screen and its wand cards in a real window against the real
// service on simulated glasses with two paired wands.
#include <QQuickItem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/model/config.h"
#include "velmora/testing/window_harness.h"

namespace velmora::device_info {
namespace {

using ::testing::HasSubstr;

struct DeviceInfoWindowTest : ::testing::Test {
    testing::WindowHarness h;
    std::string shown() { return h.visibleTexts().join(" | ").toStdString(); }

    // From the home screen's card, as a user gets there.
    void openGlasses() {
        ASSERT_NO_FATAL_FAILURE(h.start());
        ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
        ASSERT_TRUE(h.waitForText("Glasses Info")) << shown();
    }
    template <typename T>
    std::optional<T> await(channel::Future<core::Result<T>> f) {
        std::optional<T> out;
        bool done = false;
        f.then([&](core::Result<T> r) {
            if (r) out = *r;
            done = true;
        });
        EXPECT_TRUE(h.waitFor([&] { return done; }));
        return out;
    }
};

TEST_F(DeviceInfoWindowTest, ShowsTheWandsTheStatusAndRenamesTheGlasses) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    ASSERT_TRUE(h.waitFor([&] { return h.find("wandCard_0") && h.find("wandCard_1"); })) << shown();
    EXPECT_NE(h.find("pairButton"), nullptr);
    EXPECT_TRUE(h.screenshot("device_info_wands.png"));

    ASSERT_TRUE(h.click("statusTab"));
    ASSERT_TRUE(h.waitForText("Serial Number")) << shown();
    EXPECT_TRUE(h.waitForText("QV000001"));
    EXPECT_TRUE(h.waitForText("Connected"));
    EXPECT_TRUE(h.waitFor([&] { return h.find("pairButton") == nullptr; })) << "the + button belongs to the wands";
    EXPECT_TRUE(h.screenshot("device_info_status.png"));

    ASSERT_TRUE(h.click("actionsTab"));
    ASSERT_TRUE(h.waitForText("<Not Set>")) << shown();
    EXPECT_TRUE(h.waitForTextContaining(" mm"));
    ASSERT_TRUE(h.click("Set Friendly Name"));
    ASSERT_TRUE(h.waitForText("Friendly Name")) << shown();
    ASSERT_TRUE(h.settle());
    h.typeText("Lab1");
    h.pressKey(Qt::Key_Return);
    ASSERT_TRUE(h.waitForText("Lab1")) << shown();
    EXPECT_TRUE(h.waitForNoText("Friendly Name")) << "Enter closes the dialog";
    EXPECT_EQ(await(h.config().getFriendlyName("QV000001")), std::optional<std::string>("Lab1"));
    EXPECT_TRUE(h.screenshot("device_info_actions.png"));

    ASSERT_TRUE(h.click("Adjust Pupillary Distance"));
    ASSERT_TRUE(h.waitForTextContaining("IPD: ")) << shown();
    EXPECT_TRUE(h.screenshot("device_info_ipd.png"));
    h.pressKey(Qt::Key_Escape);
    ASSERT_TRUE(h.waitFor([&] { return h.find("ipdSlider") == nullptr; }));

    // Back on the home screen the card shows the new name.
    ASSERT_TRUE(h.click("backButton"));
    ASSERT_TRUE(h.waitForText("Lab1")) << shown();
    EXPECT_TRUE(h.waitForText("Ready (standby)"));
}

TEST_F(DeviceInfoWindowTest, AWandCardShowsItsDetailsSetsItsPreferencesAndFlashesWithItsProgressDialog) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    ASSERT_TRUE(h.click("wandMenu_0")) << shown();
    ASSERT_TRUE(h.click("Show Details")) << shown();
    ASSERT_TRUE(h.waitForText("Wand Details")) << shown();
    EXPECT_TRUE(h.waitForTextContaining("Version : "));
    QString version;
    for (const auto& text : h.visibleTexts())
        if (text.startsWith("Version : ")) version = text.mid(10);
    EXPECT_TRUE(h.waitForTextContaining("Stable : 0x"));
    EXPECT_TRUE(h.screenshot("wand_details.png"));
    ASSERT_TRUE(h.click("Ok"));
    ASSERT_TRUE(h.waitForNoText("Wand Details"));

    ASSERT_TRUE(h.click("wandMenu_0"));
    ASSERT_TRUE(h.click("Preferences")) << shown();
    ASSERT_TRUE(h.waitForText("Invert Y")) << shown();
    ASSERT_TRUE(h.click("invertSwitch"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("invertSwitch")->property("checked").toBool(); }));
    EXPECT_TRUE(h.screenshot("wand_preferences.png"));
    ASSERT_TRUE(h.click("Ok"));
    ASSERT_TRUE(h.waitForNoText("Invert Y"));

    // The update to the service's own firmware; the service answers whatever
    // it answers today, and the card only logs it.
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.click(h.find("wandCard_0")->findChild<QQuickItem*>("updateButton"))) << shown();
    ASSERT_TRUE(h.waitForText("Update Firmware")) << shown();
    EXPECT_TRUE(h.waitForTextContaining(version + QString::fromUtf8(" ⟶ "))) << "the wand's own version: " << shown();
    EXPECT_TRUE(h.waitForText("Your wand may turn off and on several times."));
    ASSERT_TRUE(h.click("flashOk"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("flashProgress")->property("indeterminate").toBool(); }));
    EXPECT_FALSE(h.find("flashOk")->isEnabled()) << "Ok waits while the update runs";
    EXPECT_TRUE(h.screenshot("wand_flash.png"));
    // The dialog closes by itself four seconds after "Ok".
    ASSERT_TRUE(h.waitForNoText("Update Firmware")) << shown();
    ASSERT_TRUE(h.waitFor([&] { return h.consoleLog().find("FLASH RESULT: ") != std::string::npos; })) << h.consoleLog();
    EXPECT_THAT(h.consoleLog(), ::testing::ContainsRegex("Request wand flash : QV000001 /  / [01]"));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The service flashed it: the card stops offering the update. (A sanitized
    // service may outlast the library's fixed flash time-out.)
    EXPECT_TRUE(h.waitFor([&] {
        auto* card = h.find("wandCard_0");
        auto* update = card ? card->findChild<QQuickItem*>("updateButton") : nullptr;
        return update && !update->isVisible();
    })) << "the card sees the wand up to date: " << shown();
#endif
}

TEST_F(DeviceInfoWindowTest, GlassesThatGoAwayTakeTheUserBackToTheHomeScreen) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    // A page above the device info screen, as the pairing wizard would be.
    h.navigate("/releaseNotes");
    ASSERT_TRUE(h.settle());
    ASSERT_NO_FATAL_FAILURE(h.restartService("glasses:QV000002"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("glassesCard_QV000002") != nullptr; })) << shown();
    EXPECT_EQ(h.find("glassesCard_QV000001"), nullptr);
    EXPECT_FALSE(h.config().isPollingWands("QV000001")) << "no screen of the lost glasses is left polling";
    EXPECT_TRUE(h.waitForNoText("Glasses Info"));
    EXPECT_TRUE(h.screenshot("device_info_lost.png"));
}

}  // namespace
}  // namespace velmora::device_info
