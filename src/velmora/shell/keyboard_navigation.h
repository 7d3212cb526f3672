#pragma once

#include <functional>

#include <QObject>

class QQuickWindow;

namespace velmora::shell {

// What the keyboard does in the window beyond what the controls do themselves:
// - Tab and Shift+Tab move to the next and previous control also when the
//   focus is on nothing that Tab moves from (a page just shown, the window
//   itself), so that the first Tab of a page reaches its first control;
// - Enter and Return activate the button that has the focus, as Space does;
// - Escape leaves the page (leavePage), unless a dialog, menu or drawer has the
//   keyboard: Escape closes that.
class KeyboardNavigation : public QObject {
    Q_OBJECT
public:
    using LeavePage = std::function<void()>;

    // Watches window's keys; lives as long as the window or less.
    KeyboardNavigation(QQuickWindow& window, LeavePage leavePage);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QQuickWindow& window_;
    LeavePage leavePage_;
};

}  // namespace velmora::shell
