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

    ReadingView {
        id: flick
        objectName: "releaseNotesView"
        anchors.fill: parent
        // The keys scroll the notes from the start.
        focus: true
        textFormat: Text.MarkdownText
        text: notes.text
    }
}
