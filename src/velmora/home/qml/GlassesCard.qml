import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Home
import "qrc:/velmora/shell"

// One connected device: picture, name and its live state. The row's device id
// is fixed: a card always shows the device it was made for.
ItemDelegate {
    id: card
    signal opened()
    function refresh() { glasses.refresh() }

    objectName: "glassesCard_" + deviceId
    focusPolicy: Qt.StrongFocus
    height: 84
    padding: 12

    GlassesCardState {
        id: glasses
        deviceId: model.deviceId
        type: model.deviceType
        bootloaderStatus: model.bootloaderStatus
    }

    background: Rectangle { color: card.down ? "#ECECEC" : "white"; radius: 4 }
    onClicked: opened()

    contentItem: RowLayout {
        spacing: 16
        Picture { asset: glasses.image; Layout.preferredWidth: 72; Layout.preferredHeight: 56 }
        ColumnLayout {
            spacing: 4
            Layout.fillWidth: true
            Label {
                objectName: "glassesTitle_" + model.deviceId
                text: glasses.title
                font.pixelSize: 17
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 6
                Loader {
                    active: glasses.icon !== ""
                    sourceComponent: glasses.icon === "spinner" ? spinner : icon
                    Component { id: spinner; Spinner { tint: app.lightGrey; size: 14 } }
                    Component { id: icon; Icon { name: glasses.icon; size: 14; tint: glasses.iconOrange ? app.primaryColor : app.lightGrey } }
                }
                Label { text: glasses.stateText; color: app.lightGrey; font.pixelSize: 13 }
            }
        }
    }
}
