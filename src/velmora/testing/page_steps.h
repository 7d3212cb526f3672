#pragma once

// Test equipment: steps of the window tests that wait for the page stack to
// settle first. A page fades in when it is pushed and takes no clicks until it
// has; a screenshot taken meanwhile shows it half transparent.
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include "velmora/testing/window_harness.h"

namespace velmora::testing {

inline QQuickItem* pageStack(WindowHarness& h) { return h.window().findChild<QQuickItem*>("stack"); }
inline int stackDepth(WindowHarness& h) { return pageStack(h) ? pageStack(h)->property("depth").toInt() : -1; }

// The top page has faded in: it takes clicks and shows as it is.
inline bool settled(WindowHarness& h) {
    return h.waitFor([&] {
        auto* stack = pageStack(h);
        auto* top = stack ? stack->property("currentItem").value<QQuickItem*>() : nullptr;
        return top && !stack->property("busy").toBool() && top->opacity() == 1.0;
    });
}
inline bool clickSettled(WindowHarness& h, const QString& key) { return settled(h) && h.click(key); }
// Once settled, the window draws a frame of its own before the grab: a grab
// right after the page has settled may still show the frame before.
inline bool screenshotSettled(WindowHarness& h, const char* file) {
    return settled(h) && h.drawFrame() && h.screenshot(file);
}

// A popup or dialog of the window that has finished opening.
inline bool opened(WindowHarness& h, const char* name) {
    return h.waitFor([&] {
        auto* popup = h.window().findChild<QObject*>(name);
        return popup && popup->property("opened").toBool();
    });
}

}  // namespace velmora::testing
