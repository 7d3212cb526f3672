import QtQuick
import QtQuick.Controls

// A modal dialog of the application: centred in the window and no wider than
// it (less a margin) however wide it would be, with the keyboard inside it
// while it is open, so that Tab goes through its controls and Escape closes it.
Dialog {
    property real preferredWidth: 420
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    focus: true
    width: Math.min(preferredWidth, (parent ? parent.width : preferredWidth) - 32)
}
