#include "velmora/testing/window_harness.h"

#include <functional>
#include <utility>

#include <QImage>
#include <QMouseEvent>
#include <QQuickItem>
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

// An item that takes its place when it is polished, as the child of a layout
// does, and counts the presses that reach it.
class PlacedByLayout : public QQuickItem {
public:
    PlacedByLayout() {
        setAcceptedMouseButtons(Qt::LeftButton);
        setSize({40, 40});
    }
    void place(QPointF at) {
        at_ = at;
        polish();
    }
    int presses = 0;

protected:
    void updatePolish() override { setPosition(at_); }
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        event->accept();
    }

private:
    QPointF at_;
};

// A click lands where the window shows the item, also when its layout has just
// been told to move it while the render thread still draws the frame before:
// until the layout is polished for the next frame the item lies where it was,
// under another one (as the rows of a column shown for the first time all lie
// at its top, under the last).
TEST(WindowHarness, AClickLandsOnAnItemItsLayoutHasJustMovedWhileTheFrameBeforeIsDrawn) {
    WindowHarness h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    const QPointF covered(100, 400);
    PlacedByLayout cover;
    cover.setPosition(covered);
    cover.setZ(2);
    cover.setParentItem(h.window().contentItem());
    PlacedByLayout item;
    item.setObjectName("placedByLayout");
    item.setZ(1);
    item.setParentItem(h.window().contentItem());
    // The UI thread has handed a frame to the render thread, which draws it now.
    const auto handedOver = [&] {
        bool handed = false;
        auto handing =
            QObject::connect(&h.window(), &QQuickWindow::afterAnimating, &h.window(), [&] { handed = true; });
        const bool seen = h.waitFor([&] { return handed; });
        QObject::disconnect(handing);
        return seen;
    };
    const std::pair<const char*, std::function<bool()>> clicks[] = {
        {"by name", [&] { return h.click("placedByLayout"); }},
        {"by item", [&] { return h.click(&item); }},
    };
    for (const auto& [how, click] : clicks) {
        item.presses = 0;
        for (int i = 0; i < 20; ++i) {
            item.setPosition(covered);
            ASSERT_TRUE(handedOver());
            item.place(QPointF(600, 400));
            ASSERT_TRUE(click()) << how;
            ASSERT_EQ(item.presses, i + 1) << how << ", click " << i << " went where the layout had not moved it from";
        }
    }
    EXPECT_EQ(cover.presses, 0);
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
