#include "velmora/testing/window_harness.h"

#include <QImage>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "velmora/model/config.h"

namespace velmora::testing {
namespace {

TEST(WindowHarness, ShowsTheApplicationConnectedToTheServiceAndSavesWhatItShows) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    EXPECT_NE(h.config().serviceState(), 0);
    // The home screen's title bar.
    ASSERT_TRUE(h.waitForText("Glasses")) << h.visibleTexts().join(" | ").toStdString();
    EXPECT_EQ(h.find("no such text"), nullptr);

    auto file = h.folder() / "window.png";
    ASSERT_TRUE(h.screenshot(file));
    QImage shot(QString::fromStdString(file.string()));
    EXPECT_EQ(shot.size(), h.window().size() * h.window().devicePixelRatio());
}

// CI runs one test per process; a developer runs a whole program, with every
// test after the first on the toolkit the first one made.
TEST(WindowHarness, TestsOneAfterAnotherInOneProcessEachGetTheirOwnServiceAndApplication) {
    for (const char* serial : {"QV000001", "QV000002"}) {
        WindowHarness h;
        ASSERT_NO_FATAL_FAILURE(h.start(std::string("glasses:") + serial));
        EXPECT_TRUE(h.waitFor([&] { return h.find(QString("glassesCard_") + serial) != nullptr; }))
            << serial << ": " << h.visibleTexts().join(" | ").toStdString();
    }
}

// The application starts again on the same service, as a user starts it again.
TEST(WindowHarness, TheApplicationStartsAgainOnTheSameService) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    ASSERT_TRUE(h.closeApplication());
    ASSERT_NO_FATAL_FAILURE(h.startApplication());
    EXPECT_TRUE(h.waitFor([&] { return h.find("glassesCard_QV000001") != nullptr; }));
}

}  // namespace
}  // namespace velmora::testing
