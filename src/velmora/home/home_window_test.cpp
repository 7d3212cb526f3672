// The home screen in a real window against the real service on simulated glasses.
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/temp_dir.h"
#include "velmora/model/config.h"
#include "velmora/testing/page_steps.h"
#include "velmora/testing/window_harness.h"

namespace velmora::home {
namespace {

// Each test gets its own harness, and so its own window. shown() joins the visible texts for
// failure messages, to tell what the page showed when a wait ran out.
struct HomeWindowTest : ::testing::Test {
    testing::WindowHarness h;
    std::string shown() { return h.visibleTexts().join(" | ").toStdString(); }
};

TEST_F(HomeWindowTest, ListsTheGlassesAndLeadsToTheDrawerTheAboutDialogAndDeveloperMode) {
    // A fatal failure inside a helper leaves only that helper. This wrapper ends the test too,
    // before it goes on without a started window.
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

    // These clicks run on the real clock: each must come within 500 ms of the one before, or
    // TapSeries starts counting again and no notice appears.
    for (int tap = 0; tap < 5; ++tap) ASSERT_TRUE(h.click("aboutLogo"));
    ASSERT_TRUE(h.waitForText("Developer mode enabled")) << shown();
    EXPECT_EQ(h.config().getDeveloperMode().isReady(), true);
    std::optional<bool> mode;
    h.config().getDeveloperMode().then([&](std::optional<bool> on) { mode = on; });
    // The callback has to run at once, because the mode is already known; otherwise the optional
    // would still be empty here.
    EXPECT_EQ(mode, std::optional<bool>(true));
    EXPECT_TRUE(h.screenshot("home_developer_mode.png"));
    // Asks the service for what it stored, so a mode kept just in the application would not pass.
    EXPECT_TRUE(h.waitFor([&] { return h.storedSetting("integer", "ui.velmora.developer-mode") == "1"; }));

    ASSERT_TRUE(h.click("View Licenses"));
    ASSERT_TRUE(h.waitForText("Licenses")) << shown();
    ASSERT_TRUE(h.settle());
    ASSERT_TRUE(h.drawFrame());
    auto* list = h.find("licenceList");
    ASSERT_NE(list, nullptr);
    // Twelve entries have the indexes 0 to 11, hence "licence_11" below. A library added to or
    // taken from the programs changes this count, that index and perhaps the last name.
    EXPECT_EQ(list->property("count").toInt(), 12) << "every library the programs link";
    // Scene coordinates make items with different parents comparable.
    const auto bottom = [](QQuickItem* item) { return item->mapToScene(QPointF(0, item->height())).y(); };
    // The note of the taps stays clear of the dialog.
    auto* dialog = h.window().findChild<QObject*>("licencesDialog");
    auto* snack = h.find("snackBar");
    ASSERT_NE(snack, nullptr) << "the note is still shown";
    // The note must begin at or below the dialog's lower edge: for a dialog at y 40 that is 500
    // high, at 540 or more.
    EXPECT_GE(snack->y(), dialog->property("y").toDouble() + dialog->property("height").toDouble());
    EXPECT_TRUE(h.screenshot("home_licences.png"));
    // Its last entry shows whole at the end of the list.
    QMetaObject::invokeMethod(list, "positionViewAtEnd");
    // A list view makes the items for a new position when it lays itself out, so a frame is needed
    // before the last entry can be found.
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
}

// Reaching the end of the licences: the last entry of the list, then the last
// line of the longest notice, with the wheel, with the keyboard and with a
// drag, at the window's default size and at its smallest.
struct LicenceReading {
    // A reference, so the harness must outlive this helper; in the test it belongs to the fixture.
    testing::WindowHarness& h;

    static double top(QQuickItem* item) { return item->mapToScene(QPointF(0, 0)).y(); }
    static double bottom(QQuickItem* item) { return item->mapToScene(QPointF(0, item->height())).y(); }

    // After a scroll the view may glide on. Positions are read only once it has stopped and a
    // frame has been drawn; false means one of the two failed.
    bool still(QQuickItem* view) {
        return h.waitFor([&] { return !view->property("moving").toBool(); }) && h.drawFrame();
    }
    bool atTop(QQuickItem* view) { return view->property("atYBeginning").toBool(); }
    bool atEnd(QQuickItem* view) { return view->property("atYEnd").toBool(); }
    void toTop(QQuickItem* view) { scrollTo(view, 0); }
    // Two views above the end: a long notice's last stretch, which the slower
    // ways are shown to cover once they are shown to start from the top.
    void nearEnd(QQuickItem* view) {
        // With a content height of 5000 and a view of 400 this sets 4200, while the end is at
        // 4600. One view height is left to scroll, which keeps the slow ways short.
        scrollTo(view, view->property("contentHeight").toDouble() - 2 * view->height());
    }
    void scrollTo(QQuickItem* view, double y) {
        // Setting the position directly starts no movement, so one frame is enough and still() is
        // not needed.
        view->setProperty("contentY", y);
        h.drawFrame();
    }
    // Turns, types or drags until the view is at its end; false when that
    // never comes.
    bool byWheel(QQuickItem* view) {
        // The limit turns a view that never reaches its end into a failure instead of an endless
        // loop. A view already at its end passes without a turn, so callers first move it away.
        for (int notch = 0; notch < 400 && !atEnd(view); ++notch) {
            if (!h.wheel(view, 1) || !still(view)) return false;
        }
        return atEnd(view);
    }
    double y(QQuickItem* view) { return view->property("contentY").toDouble(); }
    bool byKey(QQuickItem* view, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        for (int press = 0; press < 400 && !atEnd(view); ++press) {
            // The key goes to whatever has the focus, not to the view passed in; that one is only
            // watched. The caller has to see to the focus first.
            h.pressKey(key, modifiers);
            if (!still(view)) return false;
        }
        return atEnd(view);
    }
    bool byDrag(QQuickItem* view) {
        for (int pull = 0; pull < 200 && !atEnd(view); ++pull) {
            const double x = view->width() / 2;
            // Pulls from 80 to 20 percent of the height, so in a view 500 high the pointer goes
            // from 400 up to 100, about 300 pixels of text for each pull.
            if (!h.drag(view, QPointF(x, view->height() * 0.8), QPointF(x, view->height() * 0.2)) || !still(view))
                return false;
        }
        return atEnd(view);
    }

    // The list's last entry shows whole inside the list.
    bool lastEntryWhole(QQuickItem* list) {
        // The name comes from the count, so twelve entries give "licence_11". Both edges are
        // checked with half a pixel of tolerance for rounding, as an entry cut at either side is
        // not whole.
        auto* last = h.find("licence_" + QString::number(list->property("count").toInt() - 1));
        return last && last->property("text").toString() == "DejaVu Fonts" && top(last) >= top(list) - 0.5 &&
               bottom(last) <= bottom(list) + 0.5;
    }
    // The notice's last line shows whole inside the view.
    bool lastLineWhole(QQuickItem* view) {
        auto* body = view->property("body").value<QQuickItem*>();
        // A text shorter than the view would pass without scrolling, so it must be taller. The
        // last condition rejects a view that has scrolled past the text altogether.
        return body && body->height() > view->height() && bottom(body) <= bottom(view) + 0.5 &&
               bottom(body) > top(view);
    }
};

TEST_F(HomeWindowTest, EveryLicenceEntryAndLineIsReachedWithTheWheelTheKeyboardAndADrag) {
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << shown();
    LicenceReading read{h};
    const QSize smallest = h.window().minimumSize();
    // A window with no minimum size reports 0, and resizing to that would make the second pass
    // meaningless.
    ASSERT_GT(smallest.width(), 0);
    ASSERT_GT(smallest.height(), 0);
    const QSize sizes[] = {h.window().size(), smallest};
    // Both sizes use the same window, so a pass must end with its dialogs closed, or the next one
    // cannot click the drawer button.
    for (const QSize size : sizes) {
        SCOPED_TRACE(::testing::Message() << "at " << size.width() << "x" << size.height());
        const std::string at = std::to_string(size.width()) + "x" + std::to_string(size.height());
        h.window().resize(size);
        // The window system applies a resize later, so the layout may be checked only once the new
        // size is reported.
        ASSERT_TRUE(h.waitFor([&] { return h.window().size() == size; }));
        ASSERT_TRUE(h.click("drawerButton"));
        ASSERT_TRUE(h.click("About"));
        ASSERT_TRUE(testing::opened(h, "aboutDialog")) << shown();
        ASSERT_TRUE(h.click("View Licenses"));
        ASSERT_TRUE(testing::opened(h, "licencesDialog")) << shown();
        ASSERT_TRUE(h.settle() && h.drawFrame());
        auto* list = h.find("licenceList");
        ASSERT_NE(list, nullptr);
        EXPECT_GT(list->height(), 100) << "the list has room for some entries";
        EXPECT_TRUE(testing::cutTexts(h).isEmpty()) << testing::cutTexts(h).join("\n").toStdString();
        EXPECT_TRUE(h.screenshot("licences_" + at + ".png"));

        EXPECT_TRUE(read.byWheel(list));
        EXPECT_TRUE(read.lastEntryWhole(list)) << "with the wheel";
        EXPECT_TRUE(h.screenshot("licences_wheel_end_" + at + ".png"));
        // Back to the top, so that the next way of scrolling has to cover the whole list itself
        // and cannot profit from the last one.
        read.toTop(list);
        list->forceActiveFocus();
        // Down moves the current entry and the list scrolls to keep it in view, so the walk has to
        // start at the first entry.
        list->setProperty("currentIndex", 0);
        EXPECT_TRUE(read.byKey(list, Qt::Key_Down));
        EXPECT_TRUE(read.lastEntryWhole(list)) << "with the keyboard";
        read.toTop(list);
        EXPECT_TRUE(read.byDrag(list));
        EXPECT_TRUE(read.lastEntryWhole(list)) << "with a drag";

        // The longest notice, opened from the keyboard.
        const auto licences = list->property("model").toList();
        // The index found in the model is used below as a number of key presses, which holds only
        // if model and list have the same entries.
        ASSERT_EQ(licences.size(), list->property("count").toInt());
        int longest = 0;
        // The comparison is strict, so of two notices of equal length the first one stays chosen.
        for (int i = 0; i < licences.size(); ++i)
            if (licences[i].toMap()["text"].toString().size() > licences[longest].toMap()["text"].toString().size())
                longest = i;
        list->forceActiveFocus();
        list->setProperty("currentIndex", 0);
        // From entry 0, as many presses as the index: for index 3, three times Down. Return then
        // opens that entry.
        for (int i = 0; i < longest; ++i) h.pressKey(Qt::Key_Down);
        h.pressKey(Qt::Key_Return);
        ASSERT_TRUE(h.waitFor([&] { return h.find("licenceText") != nullptr; })) << shown();
        ASSERT_TRUE(h.settle() && h.drawFrame());
        auto* view = h.find("licenceText");
        EXPECT_EQ(view->property("text").toString(), licences[longest].toMap()["text"].toString());
        EXPECT_TRUE(h.waitForText(licences[longest].toMap()["name"].toString())) << "its title: " << shown();
        // The keys pressed further down rely on this focus; nothing there sets it on the notice
        // again.
        EXPECT_EQ(h.focused(), view) << "the keyboard goes to the notice";
        EXPECT_TRUE(read.atTop(view)) << "it opens at its first line";
        EXPECT_TRUE(testing::cutTexts(h).isEmpty()) << testing::cutTexts(h).join("\n").toStdString();
        EXPECT_TRUE(h.screenshot("licence_longest_" + at + ".png"));

        // 12 * 1.4 is 16.8 pixels. A notch must scroll at least that far, Down between 16.3 and
        // 17.3, and a drag of three lines (50.4) at least 49.9.
        const double line = 12 * 1.4;
        ASSERT_TRUE(h.wheel(view, 1) && read.still(view));
        EXPECT_GE(read.y(view), line) << "a notch scrolls the text";
        read.nearEnd(view);
        EXPECT_TRUE(read.byWheel(view)) << read.y(view) << " of " << view->property("contentHeight").toDouble();
        EXPECT_TRUE(read.lastLineWhole(view)) << "with the wheel";
        EXPECT_TRUE(h.screenshot("licence_longest_end_" + at + ".png"));
        // The view is at its end from the wheel, so this is a jump across the whole notice, and
        // Ctrl+End below has the same way back.
        h.pressKey(Qt::Key_Home, Qt::ControlModifier);
        EXPECT_TRUE(read.still(view) && read.atTop(view)) << "Ctrl+Home goes back to the first line";
        h.pressKey(Qt::Key_End, Qt::ControlModifier);
        EXPECT_TRUE(read.still(view) && read.lastLineWhole(view)) << "with Ctrl+End";
        read.toTop(view);
        // This goes from the first line to the last without nearEnd(), so no stretch in the middle
        // can hold the view up.
        EXPECT_TRUE(read.byKey(view, Qt::Key_PageDown));
        EXPECT_TRUE(read.lastLineWhole(view)) << "with Page Down";
        read.toTop(view);
        h.pressKey(Qt::Key_Down);
        EXPECT_TRUE(read.still(view));
        EXPECT_NEAR(read.y(view), line, 0.5) << "the arrow scrolls by a line";
        read.toTop(view);
        const QPointF middle(view->width() / 2, view->height() / 2);
        // The pointer moves up, so the text follows it up and contentY grows.
        ASSERT_TRUE(h.drag(view, middle, middle - QPointF(0, 3 * line)) && read.still(view));
        EXPECT_GE(read.y(view), 3 * line - 0.5) << "a drag scrolls the text";
        read.nearEnd(view);
        EXPECT_TRUE(read.byDrag(view));
        EXPECT_TRUE(read.lastLineWhole(view)) << "with a drag";

        h.pressKey(Qt::Key_Escape);
        // Both have to be gone: the notice and the list it was opened from. The next size starts
        // again from the drawer.
        ASSERT_TRUE(h.waitFor([&] { return h.find("licenceList") == nullptr && h.find("licenceText") == nullptr; }))
            << "Escape closes the dialog: " << shown();
    }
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
    // The notice is not enough here: the value must be seen in the service before the application
    // closes, since the restart reads it from there.
    ASSERT_TRUE(h.waitFor([&] { return h.storedSetting("integer", "ui.velmora.developer-mode") == "1"; }));

    ASSERT_TRUE(h.closeApplication());
    ASSERT_NO_FATAL_FAILURE(h.startApplication());
    ASSERT_TRUE(h.click("glassesCard_QV000001")) << shown();
    ASSERT_TRUE(h.click("wandMenu_0")) << shown();
    ASSERT_TRUE(h.waitForText("Load Alternate Firmware")) << "developer mode after the restart: " << shown();
    auto* entry = h.find("Load Alternate Firmware");
    ASSERT_TRUE(h.settle());
    // The implicit width is what the entry needs to show its text; if it were larger than the real
    // width, the text would not fit.
    EXPECT_LE(entry->implicitWidth(), entry->width()) << "the menu shows the entry whole";
    EXPECT_TRUE(h.screenshot("home_developer_mode_after_restart.png"));
    // The open menu has to go first, so that the click reaches the page's back button.
    h.pressKey(Qt::Key_Escape);
    ASSERT_TRUE(h.click("backButton"));
    h.navigate("/settings");
    // The settings page is a second place that depends on the mode, so both of its developer texts
    // must be there after the restart too.
    EXPECT_TRUE(h.waitForText("Developer Settings")) << shown();
    EXPECT_TRUE(h.waitForText("Global Auto-boot")) << shown();
}

TEST_F(HomeWindowTest, ShowsTheServiceDisconnectedWhenTheServiceGoes) {
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.waitForText("Ready (standby)")) << shown();
    // The glasses are still simulated as before; it is the service that goes. The state reported
    // then is 0, which serviceConnected() turns into false.
    ASSERT_TRUE(h.stopService());
    ASSERT_TRUE(h.waitForText("Service disconnected")) << shown();
    EXPECT_TRUE(h.waitForNoText("Ready (standby)")) << "the list gives way to the notice";
    // The notice itself can be clicked and leads to the help.
    ASSERT_TRUE(h.click("Service disconnected"));
    ASSERT_TRUE(h.waitForText("Help")) << shown();
    EXPECT_TRUE(h.screenshot("home_disconnected.png"));
}

}  // namespace
}  // namespace velmora::home
