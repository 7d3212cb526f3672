#pragma once

// Test equipment: what the window tests read of the page stack and the popups
// beyond what the harness finds by name or text. Clicks and screenshots wait
// for pages and popups to settle by themselves (WindowHarness::click).
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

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

}  // namespace velmora::testing
