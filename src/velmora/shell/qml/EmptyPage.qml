import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A route whose screen is not part of this build.
Page {
    property var routeArgument

    header: ToolBar {
        Label {
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: 16
            text: app.shortName
            font.pixelSize: 20
            color: "white"
        }
    }
}
