#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "core/temp_dir.h"
#include "velmora/model/config.h"
#include "velmora/pair_wand/pair_wand_screen.h"
#include "velmora/testing/page_steps.h"
#include "velmora/testing/window_harness.h"

namespace velmora::pair_wand {
namespace {

using namespace velmora::testing;

QVariant glasses(const std::string& id) { return QVariant::fromValue(model::ConnectedDevice{3, id}); }

std::string texts(const WindowHarness& h) { return h.visibleTexts().join(" | ").toStdString(); }

std::string consoleLog(WindowHarness& h) {
    return core::testing::readFile(h.folder() / "state-home" / "Quorvane" / "vlm_console.log");
}

TEST(PairWandWindow, GuidesTheUserFromTheLedPatternToThePairingCode) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    h.navigate("/pairWand", glasses("QV000001"));
    ASSERT_TRUE(h.waitForText("Getting Started")) << texts(h);
    EXPECT_TRUE(h.waitForText("Pair Wand"));
    EXPECT_TRUE(h.waitForTextContaining("switch on your wand by pressing the SYS button"));
    EXPECT_TRUE(h.screenshot("pair_wand_getting_started.png"));

    ASSERT_TRUE(h.click("It's not solid blue"));
    ASSERT_TRUE(h.waitForText("LED Pattern")) << texts(h);
    for (const char* caption : {"Off", "Flashing blue", "Flashing red\nTurns off after 30s",
                                "Solid blue\nTurns off after 30s"})
        EXPECT_TRUE(h.waitForText(caption)) << caption << ": " << texts(h);
    EXPECT_TRUE(h.screenshot("pair_wand_led_pattern.png"));

    // Flashing blue: connected elsewhere, then paired but not connected, then back.
    ASSERT_TRUE(h.click("ledMode1"));
    ASSERT_TRUE(h.waitForText("Already connected")) << texts(h);
    EXPECT_TRUE(h.screenshot("pair_wand_already_connected.png"));
    ASSERT_TRUE(h.click("Ok, I've done that"));
    ASSERT_TRUE(h.waitForText("Disconnect")) << texts(h);
    ASSERT_TRUE(h.click("Ok, I've done that"));
    ASSERT_TRUE(h.waitForText("Getting Started")) << texts(h);

    // The wand is solid blue: the pairing starts and its code shows.
    ASSERT_TRUE(h.click("Ok, it's solid blue"));
    ASSERT_TRUE(h.waitForText("Pairing code")) << texts(h);
    EXPECT_TRUE(h.waitForText("It didn't work"));
    QQuickItem* code = nullptr;
    ASSERT_TRUE(h.waitFor([&] { return (code = h.find("pairingCode")) != nullptr; }));
    // What the service answers decides what follows: a code to enter, and the
    // pairable wand joining once the glasses have it.
    h.waitFor([&] { return !code->property("text").toString().isEmpty(); }, std::chrono::seconds(3));
    const QString shown = code->property("text").toString();
    EXPECT_TRUE(h.screenshot("pair_wand_pairing_code.png"));
    if (!shown.isEmpty()) {
        // The service's code: four presses of buttons 1 and 2, a blank between two.
        EXPECT_TRUE(QRegularExpression("^[12] [12] [12] [12]$").match(shown).hasMatch()) << shown.toStdString();
        ASSERT_TRUE(h.waitForText("Connected")) << texts(h);
        EXPECT_TRUE(h.waitForTextContaining("Go slay dragons!"));
        // The new wand joined the two the glasses had, as the service lists them.
        EXPECT_TRUE(h.waitFor([&] {
            auto wands = h.config().wands("QV000001");
            return wands && wands->size() == 3;
        }));
        EXPECT_TRUE(h.screenshot("pair_wand_connected.png"));
        ASSERT_TRUE(h.click("Done"));
    } else {
        ASSERT_TRUE(h.click("It didn't work"));
        ASSERT_TRUE(h.waitForText("LED Pattern")) << texts(h);
        ASSERT_TRUE(h.click("back"));
    }
    ASSERT_TRUE(h.waitFor([&] { return h.find("pairWandScreen") == nullptr; })) << "the wizard closes";
    EXPECT_EQ(stackDepth(h), 1);
    EXPECT_TRUE(h.waitFor([&] { return !h.config().isPollingWands("QV000001"); }));
    EXPECT_NE(consoleLog(h).find("Cancel wand pairing : QV000001"), std::string::npos);
}

TEST(PairWandWindow, GlassesThatAreGoneTakeEveryScreenAboveHomeWithThem) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    h.navigate("/settings");
    ASSERT_TRUE(h.waitForText("Show on startup")) << texts(h);
    // Glasses the service does not know: their wand poll says so.
    h.navigate("/pairWand", glasses("QV000099"));
    ASSERT_TRUE(h.waitFor([&] { return consoleLog(h).find("Cancel wand pairing : QV000099") != std::string::npos; }))
        << "the wizard was shown and removed";
    ASSERT_TRUE(h.waitFor([&] { return stackDepth(h) == 1; })) << "depth " << stackDepth(h);
    EXPECT_EQ(h.find("pairWandScreen"), nullptr);
    EXPECT_EQ(h.find("settingsScreen"), nullptr);
    EXPECT_TRUE(h.waitFor([&] { return !h.config().isPollingWands("QV000099"); }));
}

}  // namespace
}  // namespace velmora::pair_wand
