#pragma once

// Test equipment: what the window tests read of the page stack and the popups
// beyond what the harness finds by name or text. Clicks and screenshots wait
// for pages and popups to settle by themselves (WindowHarness::click).
#include <functional>
#include <optional>

#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QString>
#include <QStringList>

#include "velmora/model/config.h"
#include "velmora/testing/window_harness.h"

namespace velmora::testing {

inline QQuickItem* pageStack(WindowHarness& h) { return h.window().findChild<QQuickItem*>("stack"); }
inline int stackDepth(WindowHarness& h) { return pageStack(h) ? pageStack(h)->property("depth").toInt() : -1; }

// A popup or dialog of the window that has finished opening.
inline bool opened(WindowHarness& h, const char* name) {
    return h.waitFor([&] {
        auto* popup = h.window().findChild<QObject*>(name);
        return popup && popup->property("opened").toBool();
    });
}

// Texts the window shows cut: elided, spilling out of their own item, or
// reaching past the window or past an item that clips them. What a scrolling
// view clips is not counted: its lines come into view as it scrolls. One line
// for each: the text and what cuts it.
inline QStringList cutTexts(WindowHarness& h) {
    QStringList cut;
    auto& w = h.window();
    const QRectF window(0, 0, w.width(), w.height());
    const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        if (!item->isVisible() || item->opacity() <= 0) return;
        const QString text = item->property("text").toString();
        const bool isText = item->inherits("QQuickText") || item->inherits("QQuickTextEdit");
        if (isText && !text.trimmed().isEmpty() && item->width() > 0 && item->height() > 0) {
            const QString what = "\"" + text.left(40).replace('\n', ' ') + "\"";
            QRectF area = window;
            QString by = "the window";
            bool scrolled = false;
            for (QQuickItem* a = item->parentItem(); a; a = a->parentItem()) {
                if (a->inherits("QQuickFlickable")) scrolled = true;
                if (!a->clip() || a->inherits("QQuickFlickable")) continue;
                const QRectF clipped = area & a->mapRectToScene(QRectF(0, 0, a->width(), a->height()));
                if (clipped != area) by = a->objectName().isEmpty() ? a->metaObject()->className() : a->objectName();
                area = clipped;
            }
            const QRectF own = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            if (item->property("truncated").toBool()) {
                cut << what + " is elided";
            } else if (item->property("contentWidth").toDouble() > item->width() + 1 ||
                       item->property("contentHeight").toDouble() > item->height() + 1) {
                cut << what + " spills out of its item";
            } else if (!area.adjusted(-0.5, -0.5, 0.5, 0.5).contains(own) && !(scrolled && own.intersects(area))) {
                // Partly seen; one scrolled wholly out of view is not seen at all.
                if (own.intersects(area)) cut << what + " is cut by " + by;
            }
        }
        for (QQuickItem* child : item->childItems()) visit(child);
    };
    visit(w.contentItem());
    return cut;
}

// The keyboard focus frame of the window is shown around item.
inline bool focusFrameAround(WindowHarness& h, QQuickItem* item) {
    auto* frame = h.window().findChild<QQuickItem*>("focusFrame");
    if (!frame || !item || !frame->isVisible()) return false;
    const QRectF around = frame->mapRectToScene(QRectF(0, 0, frame->width(), frame->height()));
    const QRectF inside = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return around.adjusted(-0.5, -0.5, 0.5, 0.5).contains(inside) && around.width() <= inside.width() + 8;
}

// Switches developer mode on through the model, as five taps on the logo do,
// and waits until the service has stored it.
inline bool developerModeOn(WindowHarness& h) {
    h.config().toggleDeveloperMode();
    return h.waitFor([&] {
        bool on = false;
        h.config().getDeveloperMode().then([&](std::optional<bool> m) { on = m == std::optional<bool>(true); });
        return on;
    });
}

}  // namespace velmora::testing
