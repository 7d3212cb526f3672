#include "velmora/shell/keyboard_navigation.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace velmora::shell {
namespace {

bool isButton(const QQuickItem* item) { return item && item->inherits("QQuickAbstractButton"); }

// Dialogs, menus and drawers take the keyboard while they are open; Escape
// there is theirs.
bool insidePopup(const QQuickItem* item) {
    for (; item; item = item->parentItem())
        if (item->inherits("QQuickPopupItem")) return true;
    return false;
}

// The key a button takes for a click: Return and Enter stand for Space.
bool activates(const QKeyEvent& key) {
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
           (key.modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

}  // namespace

KeyboardNavigation::KeyboardNavigation(QQuickWindow& window, LeavePage leavePage)
    : QObject(&window), window_(window), leavePage_(std::move(leavePage)) {
    window_.installEventFilter(this);
}

bool KeyboardNavigation::eventFilter(QObject* watched, QEvent* event) {
    if (watched != &window_ || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease))
        return false;
    auto& key = static_cast<QKeyEvent&>(*event);
    QQuickItem* focus = window_.activeFocusItem();

    if (activates(key) && isButton(focus)) {
        // The button's own Space handling: pressed on the press, clicked (or
        // toggled) on the release, as a user pressing Space sees it.
        if (key.isAutoRepeat()) return true;
        QKeyEvent space(event->type(), Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(focus, &space);
        return true;
    }
    if (event->type() != QEvent::KeyPress) return false;

    const bool tab = key.key() == Qt::Key_Tab && !(key.modifiers() & (Qt::ControlModifier | Qt::AltModifier));
    const bool backTab = key.key() == Qt::Key_Backtab || (tab && (key.modifiers() & Qt::ShiftModifier));
    if ((tab || backTab) && (!focus || !focus->activeFocusOnTab())) {
        // Only an item that Tab moves from moves the focus on; from anything
        // else the chain starts at that item (or the window's content).
        QQuickItem* from = focus ? focus : window_.contentItem();
        QQuickItem* next = from->nextItemInFocusChain(!backTab);
        if (next && next != from && next->activeFocusOnTab()) next->forceActiveFocus(backTab ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return true;
    }
    if (key.key() == Qt::Key_Escape && key.modifiers() == Qt::NoModifier && !insidePopup(focus)) {
        leavePage_();
        return true;
    }
    return false;
}

}  // namespace velmora::shell
