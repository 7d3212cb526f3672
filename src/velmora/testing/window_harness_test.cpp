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
    ASSERT_TRUE(h.waitForText("Velmora")) << h.visibleTexts().join(" | ").toStdString();
    EXPECT_EQ(h.find("no such text"), nullptr);

    auto file = h.folder() / "window.png";
    ASSERT_TRUE(h.screenshot(file));
    QImage shot(QString::fromStdString(file.string()));
    EXPECT_EQ(shot.size(), h.window().size() * h.window().devicePixelRatio());
}

}  // namespace
}  // namespace velmora::testing
