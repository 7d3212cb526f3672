// The device info screen and its wand cards in a real window against the real
// service on simulated glasses with two paired wands.
#include <algorithm>
#include <cmath>
#include <set>

#include <QFont>
#include <QFontMetricsF>
#include <QQuickItem>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "velmora/model/config.h"
#include "velmora/testing/page_steps.h"
#include "velmora/testing/window_harness.h"

namespace velmora::device_info {
namespace {

using ::testing::HasSubstr;

constexpr const char* kNameKey = "hmd.params.friendly-name.value.QV000001";
constexpr const char* kIpdKey = "hmd.params.ipd.value.QV000001";

struct DeviceInfoWindowTest : ::testing::Test {
    testing::WindowHarness h;
    std::string shown() { return h.visibleTexts().join(" | ").toStdString(); }

    // From the home screen's card, as a user gets there.
    void openGlasses() {
        ASSERT_NO_FATAL_FAILURE(h.start());
        ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
        ASSERT_TRUE(h.waitForText("Glasses Info")) << shown();
    }
    // The glasses named and their IPD set by another client before the page
    // opens, then the page's "Actions" tab showing both.
    void openActionsOf(const char* name, const char* ipd, const char* ipdShown) {
        ASSERT_NO_FATAL_FAILURE(h.start());
        h.otherClient({"set-string", kNameKey, name, "set-floating", kIpdKey, ipd});
        ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
        ASSERT_TRUE(h.click("actionsTab"));
        ASSERT_TRUE(h.waitForText(name)) << shown();
        ASSERT_TRUE(h.waitForText(ipdShown)) << shown();
    }
    // The name dialog opened from its card, with text typed over the name.
    void typeNewName(const char* text) {
        ASSERT_TRUE(h.click("Set Friendly Name"));
        ASSERT_TRUE(testing::opened(h, "nameDialog"));
        h.pressKey(Qt::Key_A, Qt::ControlModifier);
        h.typeText(text);
    }
    // Tab (or Shift+Tab) pressed until the focus comes back to where it began:
    // the object names of the controls it went through, in order.
    std::vector<std::string> tabCycle(int key = Qt::Key_Tab) {
        std::vector<std::string> names;
        h.pressKey(key);
        QQuickItem* first = h.focused();
        for (QQuickItem* at = first; at && names.size() < 40;) {
            names.push_back(at->objectName().isEmpty() ? at->property("text").toString().toStdString()
                                                       : at->objectName().toStdString());
            h.pressKey(key);
            at = h.focused();
            if (at == first) break;
        }
        return names;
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

    // The update to the service's own firmware.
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
    EXPECT_TRUE(h.waitForText("The wand's firmware was updated")) << "the user is told: " << shown();
    EXPECT_TRUE(h.screenshot("wand_flashed.png"));
#endif
}

// An update from a file the glasses refuse, and from a file gone since it was
// picked: the user is told why each failed, and the card still shows the
// wand's firmware as it was.
TEST_F(DeviceInfoWindowTest, AWandUpdateThatFailedIsToldWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(testing::developerModeOn(h));
    ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
    ASSERT_TRUE(h.waitFor([&] { return h.find("wandCard_0") != nullptr; })) << shown();
    const auto subtitle = [&] { return h.find("wandCard_0")->findChild<QQuickItem*>("wandSubtitle")->property("text").toString(); };
    ASSERT_TRUE(h.waitFor([&] { return !subtitle().isEmpty(); }));
    const QString before = subtitle();
    const auto garbage = h.folder() / "garbage.bin";
    struct Case {
        const char* name;
        bool removedAfterPick;
        std::string told;
    };
    const Case cases[] = {
        {"a file the glasses refuse", false, "The wand's firmware was not updated: the glasses failed to flash it"},
        {"a file gone since it was picked", true,
         "The wand's firmware was not updated: the file " + garbage.string() + " cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::testing::writeFile(garbage, std::string(4096, 'g'));
        auto* picker = h.find("wandCard_0")->findChild<QObject*>("firmwarePicker");
        ASSERT_NE(picker, nullptr);
        picker->setProperty("selectedFile", QUrl::fromLocalFile(QString::fromStdString(garbage.string())));
        ASSERT_TRUE(h.click("wandMenu_0")) << shown();
        ASSERT_TRUE(h.click("Load Alternate Firmware")) << shown();
        ASSERT_TRUE(h.waitFor([&] { return picker->property("visible").toBool(); }));
        ASSERT_TRUE(QMetaObject::invokeMethod(picker, "accept"));
        ASSERT_TRUE(h.waitForTextContaining(QString::fromUtf8(" ⟶ <File>"))) << shown();
        if (c.removedAfterPick) std::filesystem::remove(garbage);
        ASSERT_TRUE(h.click("flashOk"));
        EXPECT_TRUE(h.waitForText(QString::fromStdString(c.told))) << shown();
        EXPECT_TRUE(h.waitForNoText("Update Firmware")) << "the dialog closes as ever: " << shown();
        EXPECT_TRUE(h.screenshot(std::string("wand_flash_failed_") + (c.removedAfterPick ? "gone" : "refused") + ".png"));
        EXPECT_THAT(h.consoleLog(), HasSubstr("FLASH RESULT: failed, "));
        EXPECT_EQ(subtitle(), before) << "the wand's firmware as it was";
        auto* notice = h.find("snackBar");
        ASSERT_TRUE(notice);
        // The next case's notice is told apart from this one's.
        notice->setVisible(false);
    }
}

// The service killed under the open page: the page says so, takes no edit and,
// once the service is back, shows what it holds, which another client changed
// meanwhile.
TEST_F(DeviceInfoWindowTest, WhileTheServiceIsAwayThePageSaysSoTakesNoEditAndBackShowsWhatItHolds) {
    ASSERT_NO_FATAL_FAILURE(openActionsOf("Lab Glasses", "0.066", "66 mm"));
    // Settings the page is not told of: it shows them once it reads them again.
    h.otherClient({"set-string", kNameKey, "Bench 2", "set-floating", kIpdKey, "0.061"});
    // The store writes some sets back within half a second: a crash after
    // that keeps them.
    (void)h.waitFor([] { return false; }, std::chrono::milliseconds(1500));
    ASSERT_TRUE(h.killService());
    ASSERT_TRUE(h.waitForText("Service disconnected")) << shown();
    EXPECT_TRUE(h.waitForText("Nothing can be changed until it is back."));
    EXPECT_TRUE(h.waitForText("Lab Glasses")) << "the last values stay in view: " << shown();
    auto* name = h.find("friendlyNameAction");
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(h.waitFor([&] { return !name->isEnabled(); }));
    EXPECT_FALSE(h.find("ipdAction")->isEnabled());
    EXPECT_TRUE(h.screenshot("device_info_service_away.png"));
    // Neither the mouse nor the keyboard opens an edit.
    ASSERT_TRUE(h.click("Set Friendly Name"));
    ASSERT_TRUE(h.click("Adjust Pupillary Distance"));
    // A dialog opens at the click: none is shown once the clicks are handled.
    ASSERT_TRUE(h.settle());
    for (const char* dialog : {"nameDialog", "ipdDialog"})
        EXPECT_FALSE(h.window().findChild<QObject*>(dialog)->property("visible").toBool()) << dialog;

    ASSERT_TRUE(h.click("statusTab"));
    EXPECT_TRUE(h.waitForText("Service disconnected")) << shown();
    EXPECT_EQ(h.find("Connected"), nullptr) << "the page does not claim the glasses connected: " << shown();
    EXPECT_TRUE(h.screenshot("device_info_service_away_status.png"));
    ASSERT_TRUE(h.click("wandsTab"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("pairButton") != nullptr; })) << shown();
    EXPECT_FALSE(h.find("pairButton")->isEnabled()) << "no pairing without the service";

    ASSERT_NO_FATAL_FAILURE(h.startService());
    ASSERT_TRUE(h.waitForNoText("Service disconnected")) << shown();
    ASSERT_TRUE(h.click("actionsTab"));
    EXPECT_TRUE(h.waitForText("Bench 2")) << "the stored name, read again: " << shown();
    EXPECT_TRUE(h.waitForText("61 mm")) << "the stored IPD, read again: " << shown();
    EXPECT_TRUE(h.waitFor([&] { return name->isEnabled(); }));
    EXPECT_TRUE(h.screenshot("device_info_service_back.png"));
    ASSERT_TRUE(h.click("backButton"));
    EXPECT_TRUE(h.waitForText("Bench 2")) << "the home card too: " << shown();
}

// A write that the library reports as failed (the service killed while the
// user finishes an edit) is shown as failed, and the page shows what the
// service holds.
TEST_F(DeviceInfoWindowTest, AWriteTheServiceDidNotTakeIsToldAndTheStoredValueShows) {
    ASSERT_NO_FATAL_FAILURE(openActionsOf("Lab Glasses", "0.066", "66 mm"));
    ASSERT_NO_FATAL_FAILURE(typeNewName("Offline Name"));
    // The service dies before the application hears of it: the edit is done
    // on a page that still counts the service reachable.
    ASSERT_TRUE(h.killService());
    h.pressKey(Qt::Key_Return);
    EXPECT_TRUE(h.waitForTextContaining("The friendly name was not saved: ")) << shown();
    EXPECT_TRUE(h.waitFor([&] { return h.find("nameField") == nullptr; })) << "the dialog closes: " << shown();
    EXPECT_TRUE(h.waitForText("Lab Glasses")) << "back to the stored name: " << shown();
    EXPECT_EQ(h.find("Offline Name"), nullptr) << shown();
    EXPECT_TRUE(h.screenshot("device_info_write_failed.png"));

    ASSERT_NO_FATAL_FAILURE(h.startService());
    ASSERT_TRUE(h.waitForNoText("Service disconnected")) << shown();
    EXPECT_EQ(h.storedSetting("string", kNameKey), "Lab Glasses");
    EXPECT_TRUE(h.waitForText("Lab Glasses")) << shown();
    EXPECT_TRUE(h.waitForText("66 mm")) << shown();
}

// A write the store refused for want of room (this user's share of it is
// full) is told with that reason, and the page shows what the service holds.
TEST_F(DeviceInfoWindowTest, AWriteTheStoreRefusedIsToldAndTheStoredValueShows) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    ASSERT_TRUE(h.click("actionsTab"));
    ASSERT_TRUE(h.waitForText("<Not Set>")) << "glasses never named: " << shown();
    const auto filled = h.otherClient({"fill", "bench.filler"});
    ASSERT_EQ(filled.size(), 1u);
    EXPECT_THAT(filled[0], ::testing::MatchesRegex("[0-9]+ stored"));
    ASSERT_NO_FATAL_FAILURE(typeNewName("Bench 7"));
    h.pressKey(Qt::Key_Return);
    EXPECT_TRUE(h.waitForText("The friendly name was not saved: the service has no room for it now")) << shown();
    EXPECT_TRUE(h.waitFor([&] { return h.find("nameField") == nullptr; })) << "the dialog closes: " << shown();
    EXPECT_TRUE(h.waitForText("<Not Set>")) << "back to what the service holds: " << shown();
    EXPECT_EQ(h.find("Bench 7"), nullptr) << shown();
    EXPECT_EQ(h.storedSetting("string", kNameKey), "missing");
    EXPECT_TRUE(h.screenshot("device_info_write_refused.png"));
}

// The name goes to the service once, when the user is done with it; Escape
// leaves it as it was.
TEST_F(DeviceInfoWindowTest, TheFriendlyNameIsSentOnceWhenTheEditIsDone) {
    ASSERT_NO_FATAL_FAILURE(openActionsOf("Lab Glasses", "0.066", "66 mm"));
    ASSERT_NO_FATAL_FAILURE(typeNewName("Bench 7"));
    h.processEvents();
    EXPECT_EQ(h.storedSetting("string", kNameKey), "Lab Glasses") << "nothing is sent while the user types";
    h.pressKey(Qt::Key_Escape);
    ASSERT_TRUE(h.waitFor([&] { return h.find("nameField") == nullptr; }));
    EXPECT_TRUE(h.waitForText("Lab Glasses")) << shown();
    EXPECT_EQ(h.storedSetting("string", kNameKey), "Lab Glasses") << "Escape keeps the name";

    ASSERT_NO_FATAL_FAILURE(typeNewName("Bench 7"));
    ASSERT_TRUE(h.click("nameSave"));
    EXPECT_TRUE(h.waitForText("Bench 7")) << shown();
    EXPECT_EQ(h.storedSetting("string", kNameKey), "Bench 7");
    const auto log = h.consoleLog();
    std::size_t sets = 0;
    for (auto at = log.find("Set friendly name : "); at != std::string::npos; at = log.find("Set friendly name : ", at + 1))
        ++sets;
    EXPECT_EQ(sets, 1u) << "one write for the whole edit:\n" << log;
}

// Tab goes through every control of the page and of a dialog, with the focus
// shown; Enter opens, Escape closes the dialog and then leaves the page.
TEST_F(DeviceInfoWindowTest, TheKeyboardReachesEveryControlAndEscapeLeavesThePage) {
    ASSERT_NO_FATAL_FAILURE(openGlasses());
    ASSERT_TRUE(h.waitFor([&] { return h.find("wandCard_0") && h.find("wandCard_1"); })) << shown();
    const auto wands = tabCycle();
    for (const char* control : {"backButton", "wandsTab", "statusTab", "actionsTab", "wandMenu_0", "wandMenu_1", "pairButton"})
        EXPECT_THAT(wands, ::testing::Contains(control)) << ::testing::PrintToString(wands);
    auto backward = tabCycle(Qt::Key_Backtab);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(std::set<std::string>(backward.begin(), backward.end()), std::set<std::string>(wands.begin(), wands.end()))
        << "Shift+Tab goes the same way back";

    // To the "Actions" tab by the keyboard alone.
    while (h.focused() && h.focused()->objectName() != "actionsTab") h.pressKey(Qt::Key_Tab);
    h.pressKey(Qt::Key_Space);
    ASSERT_TRUE(h.waitForText("Adjust Pupillary Distance")) << shown();
    const auto actions = tabCycle();
    for (const char* control : {"backButton", "wandsTab", "statusTab", "actionsTab", "friendlyNameAction", "ipdAction"})
        EXPECT_THAT(actions, ::testing::Contains(control)) << ::testing::PrintToString(actions);
    while (h.focused() && h.focused()->objectName() != "friendlyNameAction") h.pressKey(Qt::Key_Tab);
    ASSERT_TRUE(h.drawFrame());
    EXPECT_TRUE(testing::focusFrameAround(h, h.find("friendlyNameAction"))) << "the focus is shown";
    EXPECT_TRUE(h.screenshot("device_info_keyboard_focus.png"));

    h.pressKey(Qt::Key_Return);
    ASSERT_TRUE(testing::opened(h, "nameDialog")) << "Enter opens the card's dialog";
    const auto dialog = tabCycle();
    EXPECT_THAT(dialog, ::testing::UnorderedElementsAre("nameField", "nameCancel", "nameSave")) << "and stays in it";
    while (h.focused() && h.focused()->objectName() != "nameSave") h.pressKey(Qt::Key_Tab);
    ASSERT_TRUE(h.drawFrame());
    EXPECT_TRUE(testing::focusFrameAround(h, h.find("nameSave")));
    EXPECT_TRUE(h.screenshot("device_info_keyboard_dialog.png"));
    h.pressKey(Qt::Key_Escape);
    ASSERT_TRUE(h.waitFor([&] { return h.find("nameField") == nullptr; })) << "Escape closes the dialog";
    EXPECT_TRUE(h.waitForText("Glasses Info")) << "and only the dialog";

    h.pressKey(Qt::Key_Escape);
    EXPECT_TRUE(h.waitForNoText("Glasses Info")) << "Escape leaves the page";
    EXPECT_TRUE(h.waitForText("Ready (standby)")) << shown();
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
