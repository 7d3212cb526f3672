// The device info screen and its wand cards in a real window against the real
// service on simulated glasses with two paired wands.
#include <algorithm>
#include <cmath>

#include <QFont>
#include <QFontMetricsF>
#include <QQuickItem>
#include <fmt/format.h>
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
    // The glasses have no IPD of their own: the service's default, 0.059 m.
    EXPECT_TRUE(h.waitForText("59 mm")) << shown();
    ASSERT_TRUE(h.click("Set Friendly Name"));
    ASSERT_TRUE(h.waitForText("Friendly Name")) << shown();
    ASSERT_TRUE(h.settle());
    h.typeText("Lab1");
    h.pressKey(Qt::Key_Return);
    ASSERT_TRUE(h.waitForText("Lab1")) << shown();
    EXPECT_TRUE(h.waitForNoText("Friendly Name")) << "Enter closes the dialog";
    EXPECT_EQ(h.storedSetting("string", "hmd.params.friendly-name.value.QV000001"), "Lab1");
    EXPECT_TRUE(h.screenshot("device_info_actions.png"));

    ASSERT_TRUE(h.click("Adjust Pupillary Distance"));
    ASSERT_TRUE(h.waitForText("IPD: 59 mm")) << shown();
    auto* slider = h.find("ipdSlider");
    ASSERT_NE(slider, nullptr);
    EXPECT_DOUBLE_EQ(slider->property("from").toDouble(), 0.04);
    EXPECT_DOUBLE_EQ(slider->property("to").toDouble(), 0.08);
    EXPECT_DOUBLE_EQ(slider->property("value").toDouble(), 0.059);
    EXPECT_TRUE(h.screenshot("device_info_ipd.png"));
    // The user drags the handle to three quarters of the track.
    ASSERT_TRUE(h.settle());
    const double handleX = slider->property("leftPadding").toDouble() +
                           slider->property("visualPosition").toDouble() * slider->property("availableWidth").toDouble();
    ASSERT_TRUE(h.drag(slider, QPointF(handleX, slider->height() / 2),
                       QPointF(slider->width() * 0.75, slider->height() / 2)));
    const double moved = slider->property("value").toDouble();
    const long mm = std::lround(moved * 1000);
    ASSERT_GT(mm, 59) << "the slider moved";
    EXPECT_NEAR(moved * 1000, static_cast<double>(mm), 1e-6) << "one step per millimetre";
    EXPECT_TRUE(h.waitForText(QString("IPD: %1 mm").arg(mm))) << shown();
    EXPECT_TRUE(h.screenshot("device_info_ipd_moved.png"));
    // Stored in the service: another client reads the new value.
    EXPECT_NEAR(std::stod(h.storedSetting("floating", "hmd.params.ipd.value.QV000001")), moved, 1e-9);
    h.pressKey(Qt::Key_Escape);
    ASSERT_TRUE(h.waitFor([&] { return h.find("ipdSlider") == nullptr; }));
    EXPECT_TRUE(h.waitForText(QString("%1 mm").arg(mm))) << shown();

    // Back on the home screen the card shows the new name.
    ASSERT_TRUE(h.click("backButton"));
    ASSERT_TRUE(h.waitForText("Lab1")) << shown();
    EXPECT_TRUE(h.waitForText("Ready (standby)"));
}

// A name longer than the service keeps (261 bytes) is cut to what it keeps, so
// the screen shows what is stored, and fits its card.
TEST_F(DeviceInfoWindowTest, AFriendlyNameLongerThanTheServiceKeepsIsCutToWhatItStores) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    ASSERT_TRUE(h.click("actionsTab"));
    ASSERT_TRUE(h.waitForText("<Not Set>")) << shown();
    ASSERT_TRUE(h.waitForText("59 mm")) << shown();
    ASSERT_TRUE(h.click("Set Friendly Name"));
    ASSERT_TRUE(h.waitForText("Friendly Name")) << shown();
    ASSERT_TRUE(h.settle());
    QString typed;
    for (int i = 0; typed.size() < 300; ++i) typed += QString("Room%1 ").arg(i);
    h.typeText(typed);
    const auto kept = typed.left(261);
    EXPECT_EQ(h.find("nameField")->property("text").toString().toStdString(), kept.toStdString())
        << "the field holds what the service keeps";
    h.pressKey(Qt::Key_Return);
    ASSERT_TRUE(h.waitForNoText("Friendly Name")) << shown();
    EXPECT_EQ(h.storedSetting("string", "hmd.params.friendly-name.value.QV000001"), kept.toStdString());
    auto* value = h.find("friendlyNameValue");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->property("text").toString().toStdString(), kept.toStdString());
    EXPECT_TRUE(value->property("truncated").toBool()) << "elided within its card";
    auto* card = h.find("friendlyNameAction");
    ASSERT_NE(card, nullptr);
    const auto right = [](QQuickItem* item) { return item->mapToScene(QPointF(item->width(), 0)).x(); };
    EXPECT_LE(right(value), right(card));
    EXPECT_TRUE(h.screenshot("device_info_long_name.png"));

    // The home screen's card too.
    ASSERT_TRUE(h.click("backButton"));
    ASSERT_TRUE(h.waitForTextContaining("Room0 Room1")) << shown();
    auto* glasses = h.find("glassesCard_QV000001");
    ASSERT_NE(glasses, nullptr);
    auto* title = h.find("glassesTitle_QV000001");
    ASSERT_NE(title, nullptr);
    EXPECT_TRUE(h.waitFor([&] { return title->property("text").toString() == kept; }))
        << title->property("text").toString().toStdString();
    EXPECT_LE(right(title), right(glasses));
    EXPECT_TRUE(h.screenshot("home_long_name.png"));
}

TEST_F(DeviceInfoWindowTest, AWandCardShowsItsDetailsSetsItsPreferencesAndFlashesWithItsProgressDialog) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    ASSERT_TRUE(h.waitFor([&] { return h.config().wands("QV000001").has_value(); }));
    const auto wands = *h.config().wands("QV000001");
    const auto wand = std::find_if(wands.begin(), wands.end(), [](const auto& w) { return w.mappedId == 0; });
    ASSERT_NE(wand, wands.end());
    ASSERT_TRUE(h.click("wandMenu_0")) << shown();
    ASSERT_TRUE(h.click("Show Details")) << shown();
    ASSERT_TRUE(h.waitForText("Wand Details")) << shown();
    EXPECT_TRUE(h.waitForTextContaining("Version : "));
    QString version;
    for (const auto& text : h.visibleTexts())
        if (text.startsWith("Version : ")) version = text.mid(10);
    EXPECT_EQ(version.toStdString(), fmt::format("{}.{}.{}", wand->majorVersion, wand->minorVersion, wand->patchVersion));
    EXPECT_TRUE(h.waitForText(QString::fromStdString(fmt::format("Stable : 0x{:x}", wand->sessionId)))) << shown();
    // The simulated wands report no fingerprint.
    EXPECT_TRUE(h.waitForText("Fingerprint : -")) << shown();
    // A wand's fingerprint, forty hex digits, fits its line.
    auto* fingerprint = h.find("Fingerprint : -");
    ASSERT_NE(fingerprint, nullptr);
    const QFontMetricsF metrics(fingerprint->property("font").value<QFont>());
    EXPECT_LE(metrics.horizontalAdvance("Fingerprint : " + QString(40, 'f')), fingerprint->width());
    EXPECT_TRUE(h.screenshot("wand_details.png"));
    ASSERT_TRUE(h.click("Ok"));
    ASSERT_TRUE(h.waitForNoText("Wand Details"));

    // Preferences stored before the card reads them: invert Y and a bit the
    // application does not know, which switching swap must keep.
    const auto key = model::Config::getKeyForWandAccessFlags("QV000001", static_cast<std::uint32_t>(wand->sessionId));
    h.otherClient({"set-integer", key, "6"});
    ASSERT_TRUE(h.click("backButton"));
    ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
    ASSERT_TRUE(h.click("wandMenu_0")) << shown();
    ASSERT_TRUE(h.click("Preferences")) << shown();
    ASSERT_TRUE(h.waitForText("Invert Y")) << shown();
    EXPECT_TRUE(h.waitFor([&] { return h.find("invertSwitch")->property("checked").toBool(); })) << "stored as set";
    EXPECT_FALSE(h.find("swapSwitch")->property("checked").toBool());
    EXPECT_TRUE(h.screenshot("wand_preferences_stored.png"));
    ASSERT_TRUE(h.click("swapSwitch"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("swapSwitch")->property("checked").toBool(); }));
    EXPECT_TRUE(h.waitFor([&] { return h.storedSetting("integer", key) == "7"; })) << "flags 6 -> 7";
    EXPECT_TRUE(h.find("invertSwitch")->property("checked").toBool());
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
#if !defined(QUORVANE_SANITIZE_ADDRESS) && !defined(QUORVANE_SANITIZE_THREAD)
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


// Glasses that wait in their bootloader (automatic boot off) offer "Boot",
// its label beside its icon; tapped, the service starts their boot.
TEST_F(DeviceInfoWindowTest, GlassesReadyToBootOfferBootAndBootWhenTapped) {
    ASSERT_NO_FATAL_FAILURE(h.start("glasses:QV000009"));
    h.config().bootFlags = 1;
    (void)h.config().setBootConfig(1, "");
    // Restarted, the service finds glasses whose firmware it must replace: they
    // go into their bootloader and wait there, as the restored switch says.
    ASSERT_NO_FATAL_FAILURE(h.restartService("glasses:QV000002:firmware=0.9.0"));
    ASSERT_TRUE(h.waitForText("Ready to boot")) << shown();
    ASSERT_TRUE(h.click("glassesCard_QV000002")) << shown();
    ASSERT_TRUE(h.click("actionsTab"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("bootAction") != nullptr; })) << shown();
    ASSERT_TRUE(h.drawFrame());
    auto* icon = h.find("bootIcon");
    auto* label = h.find("Boot");
    ASSERT_TRUE(icon && label) << shown();
    const double gap = label->mapToScene(QPointF(0, 0)).x() - icon->mapToScene(QPointF(icon->width(), 0)).x();
    EXPECT_GE(gap, 0);
    EXPECT_LE(gap, 24) << "the label stands beside its icon";
    EXPECT_TRUE(h.screenshot("device_info_boot.png"));
    ASSERT_TRUE(h.click("Boot"));
    EXPECT_TRUE(h.waitForNoText("Glasses Info")) << "the screen closes";
    EXPECT_TRUE(h.waitForNoText("Ready to boot")) << "the service boots them: " << shown();
}

}  // namespace
}  // namespace velmora::device_info
