// The home screen in a real window against the real service on simulated glasses.
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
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
    // A name another client gave the glasses.
    h.otherClient({"set-string", "hmd.params.friendly-name.value.QV000001", "Lab Bench"});
    EXPECT_TRUE(h.waitForText("Lab Bench")) << shown();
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
    EXPECT_TRUE(h.waitFor([&] { return h.storedSetting("integer", "ui.velmora.developer-mode") == "1"; }));

    ASSERT_TRUE(h.click("View Licenses"));
    ASSERT_TRUE(h.waitForText("Licenses")) << shown();
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.drawFrame());
    auto* list = h.find("licenceList");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->property("count").toInt(), 12) << "every library the programs link";
    const auto bottom = [](QQuickItem* item) { return item->mapToScene(QPointF(0, item->height())).y(); };
    // The note of the taps stays clear of the dialog.
    auto* dialog = h.window().findChild<QObject*>("licencesDialog");
    auto* snack = h.find("snackBar");
    ASSERT_NE(snack, nullptr) << "the note is still shown";
    EXPECT_GE(snack->y(), dialog->property("y").toDouble() + dialog->property("height").toDouble());
    EXPECT_TRUE(h.screenshot("home_licences.png"));
    // Its last entry shows whole at the end of the list.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    ASSERT_TRUE(h.drawFrame());
    auto* last = h.find("licence_11");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->property("text").toString(), "DejaVu Fonts");
    EXPECT_LE(bottom(last), bottom(list) + 0.5);
    EXPECT_TRUE(h.screenshot("home_licences_end.png"));

    // A notice reads whole, to its last line.
    QMetaObject::invokeMethod(list, "positionViewAtBeginning");
    ASSERT_TRUE(h.click("Qt Base"));
    ASSERT_TRUE(h.waitFor([&] { return h.find("licenceText") != nullptr; })) << shown();
    const auto notice = core::testing::readFile("/usr/share/doc/libqt6core6/copyright");
    EXPECT_EQ(h.find("licenceText")->property("text").toString().toStdString(), notice);
    EXPECT_TRUE(h.screenshot("home_licence_qt.png"));
    auto* flick = h.find("licenceScroll")->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(flick, nullptr);
    const double end = flick->property("contentHeight").toDouble() - flick->height();
    EXPECT_GT(end, 0) << "it scrolls";
    flick->setProperty("contentY", end);
    ASSERT_TRUE(h.drawFrame());
    EXPECT_TRUE(h.screenshot("home_licence_qt_end.png"));
}

// Developer mode is the service's setting: switched on, it is on at the
// application's next start, where the wand card offers another firmware.
TEST_F(HomeWindowTest, DeveloperModeSwitchedOnSurvivesARestartOfTheApplication) {
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.click("drawerButton"));
    ASSERT_TRUE(h.click("About"));
    ASSERT_TRUE(h.waitForText("1.0.0 - Ambrevo")) << shown();
    for (int tap = 0; tap < 5; ++tap) ASSERT_TRUE(h.click("aboutLogo"));
    ASSERT_TRUE(h.waitForText("Developer mode enabled")) << shown();
    ASSERT_TRUE(h.waitFor([&] { return h.storedSetting("integer", "ui.velmora.developer-mode") == "1"; }));

    ASSERT_TRUE(h.closeApplication());
    ASSERT_NO_FATAL_FAILURE(h.startApplication());
    ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
    ASSERT_TRUE(h.click("wandMenu_0")) << shown();
    ASSERT_TRUE(h.waitForText("Load Alternate Firmware")) << "developer mode after the restart: " << shown();
    auto* entry = h.find("Load Alternate Firmware");
    ASSERT_TRUE(h.settle());
    EXPECT_LE(entry->implicitWidth(), entry->width()) << "the menu shows the entry whole";
    EXPECT_TRUE(h.screenshot("home_developer_mode_after_restart.png"));
    h.pressKey(Qt::Key_Escape);
    ASSERT_TRUE(h.click("backButton"));
    h.navigate("/settings");
    EXPECT_TRUE(h.waitForText("Developer Settings")) << shown();
    EXPECT_TRUE(h.waitForText("Global Auto-boot")) << shown();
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
