import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.ReleaseNotes
import "qrc:/velmora/shell"

// The product's release history, newest first.
Page {
    id: page
    property var routeArgument

    ReleaseNotesScreen { id: notes }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "backButton"
                contentItem: Icon { name: "back"; tint: "white" }
                onClicked: page.StackView.view.pop()
            }
            Label { text: "Release Notes"; color: "white"; font.pixelSize: 20; Layout.fillWidth: true }
        }
    }

    Flickable {
        id: flick
        objectName: "releaseNotesView"
        anchors.fill: parent
        contentWidth: width
        contentHeight: document.implicitHeight + 32
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        Text {
            id: document
            objectName: "releaseNotesText"
            x: 16
            y: 16
            width: flick.width - 32
            text: notes.text
            textFormat: Text.MarkdownText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            // Links are not followed.
            onLinkActivated: {}
        }
    }
}
