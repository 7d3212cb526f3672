import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Says, under a page's title, that the service cannot be reached and that
// nothing that needs it can be changed until it is back.
Rectangle {
    id: banner
    property bool away: false
    objectName: "serviceBanner"
    visible: away
    color: app.darkGrey
    implicitHeight: visible ? row.implicitHeight + 16 : 0

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        spacing: 12
        Icon { name: "noData"; tint: app.primaryColor; size: 20 }
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Label { text: "Service disconnected"; color: "white"; font.pixelSize: 15; font.bold: true; Layout.fillWidth: true; wrapMode: Text.Wrap }
            Label {
                text: "Nothing can be changed until it is back."
                color: app.offWhite
                font.pixelSize: 13
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }
    }
}
