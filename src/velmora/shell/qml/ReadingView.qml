import QtQuick
import QtQuick.Controls

// A long text to read, down to its last line shown whole: it scrolls with the
// wheel, by dragging the text or its bar, and from the keyboard once it has
// the focus (arrows by a line, Page Up and Down by a view less a line, Home
// and End, also with Ctrl, to either end).
Flickable {
    id: view
    property alias text: body.text
    property alias textFormat: body.textFormat
    property alias pixelSize: body.font.pixelSize
    property real padding: 16
    readonly property alias body: body

    contentWidth: width
    contentHeight: body.implicitHeight + 2 * padding
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    activeFocusOnTab: true
    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded; minimumSize: 0.05 }

    function scrollTo(y) {
        contentY = Math.max(0, Math.min(y, contentHeight - height))
    }

    Keys.onPressed: (event) => {
        const line = body.font.pixelSize * 1.4
        switch (event.key) {
        case Qt.Key_Down: scrollTo(contentY + line); break
        case Qt.Key_Up: scrollTo(contentY - line); break
        case Qt.Key_PageDown: scrollTo(contentY + height - line); break
        case Qt.Key_PageUp: scrollTo(contentY - height + line); break
        case Qt.Key_End: scrollTo(contentHeight); break
        case Qt.Key_Home: scrollTo(0); break
        default: return
        }
        event.accepted = true
    }

    Text {
        id: body
        x: view.padding
        y: view.padding
        width: view.width - 2 * view.padding
        wrapMode: Text.Wrap
        font.pixelSize: 14
        // Links are not followed.
        onLinkActivated: {}
    }
}
