#pragma once

// Test equipment: what the window tests read of the page stack and the popups
// beyond what the harness finds by name or text. Clicks and screenshots wait
// for pages and popups to settle by themselves (WindowHarness::click).
#include <optional>

#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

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
