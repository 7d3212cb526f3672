import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.DeviceInfo
import "qrc:/velmora/shell"
import "qrc:/velmora/wand_card"

// One device in three tabs: its wands, its status and what can be done with it.
Page {
    id: page
    property var routeArgument

    DeviceInfoScreenState {
        id: info
        device: page.routeArgument
        onReturnHome: app.returnHome()
    }

    component ActionCard: ItemDelegate {
        property string iconName
        property string title
        property string value
        property string valueName
        // Tab reaches it; Enter and Space open its dialog.
        focusPolicy: Qt.StrongFocus
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        background: Rectangle { color: parent.down ? "#ECECEC" : "white"; radius: 4 }
        contentItem: RowLayout {
            spacing: 16
            Icon { name: iconName; tint: app.lightGrey; size: 22 }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Label { text: title; font.pixelSize: 15; Layout.fillWidth: true }
                Label {
                    objectName: valueName
                    text: value
                    color: app.lightGrey
                    font.pixelSize: 13
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
        }
    }

    function close() { if (page.StackView.view) page.StackView.view.pop() }

    header: ColumnLayout {
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    objectName: "backButton"
                    contentItem: Icon { name: "back"; tint: "white" }
                    onClicked: page.close()
                }
                Label { text: "Glasses Info"; color: "white"; font.pixelSize: 20; Layout.fillWidth: true }
            }
        }
        ServiceBanner { away: !info.serviceConnected; Layout.fillWidth: true }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 90
            color: "#E8E8EC"
            Picture { asset: "glasses_photo.jpg"; anchors.fill: parent; anchors.margins: 10 }
        }
        TabBar {
            id: tabs
            Layout.fillWidth: true
            TabButton { text: "\u2726  Wands" ; objectName: "wandsTab" }
            TabButton { text: "\u2139  Status"; objectName: "statusTab" }
            TabButton { text: "\u2692  Actions"; objectName: "actionsTab" }
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex

            ListView {
                objectName: "wandList"
                clip: true
                spacing: 8
                topMargin: 12
                leftMargin: 12
                rightMargin: 12
                // Room for the "+" button after the last card.
                footer: Item { height: 80; width: 1 }
                model: info.wands
                delegate: WandCard {
                    width: ListView.view.width - 24
                    deviceId: info.deviceId
                    wand: model.wand
                    availableVersion: info.availableVersion
                }
            }

            ScrollView {
                clip: true
                ColumnLayout {
                    width: page.width
                    spacing: 8
                    Repeater {
                        model: [["Status", "status", info.statusText], ["Type", "info", info.typeText],
                                ["Revision", "settings", info.revisionText], ["Serial Number", "notes", info.serialText]]
                        delegate: Pane {
                            required property var modelData
                            Layout.fillWidth: true
                            Layout.leftMargin: 12
                            Layout.rightMargin: 12
                            Layout.topMargin: index === 0 ? 12 : 0
                            required property int index
                            Material.elevation: 1
                            RowLayout {
                                anchors.fill: parent
                                spacing: 16
                                Icon { name: modelData[1]; tint: app.lightGrey; size: 22 }
                                ColumnLayout {
                                    spacing: 2
                                    Layout.fillWidth: true
                                    Label { text: modelData[0]; font.pixelSize: 15; Layout.fillWidth: true }
                                    TextEdit {
                                        text: modelData[2]
                                        readOnly: true
                                        selectByMouse: true
                                        color: app.lightGrey
                                        font.pixelSize: 13
                                    }
                                }
                            }
                        }
                    }
                }
            }

            // The "Actions" tab: what the device's kind allows.
            ColumnLayout {
                spacing: 8
                ItemDelegate {
                    objectName: "bootAction"
                    visible: info.connected && info.deviceType === 2 && info.bootAvailable
                    enabled: info.canEdit
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    Layout.margins: 12
                    contentItem: RowLayout {
                        spacing: 16
                        Icon { objectName: "bootIcon"; name: "play"; tint: app.primaryColor }
                        Label { text: "Boot"; font.pixelSize: 16; Layout.fillWidth: true }
                    }
                    onClicked: { info.boot(); page.close() }
                }
                ActionCard {
                    objectName: "friendlyNameAction"
                    visible: info.connected && info.deviceType === 3
                    enabled: info.canEdit
                    Layout.topMargin: 12
                    iconName: "message"
                    title: "Set Friendly Name"
                    value: info.friendlyNameText
                    valueName: "friendlyNameValue"
                    onClicked: nameDialog.open()
                }
                ActionCard {
                    objectName: "ipdAction"
                    visible: info.connected && info.deviceType === 3
                    enabled: info.canEdit
                    iconName: "eye"
                    title: "Adjust Pupillary Distance"
                    value: info.ipdText
                    valueName: "ipdValue"
                    onClicked: ipdDialog.open()
                }
                Item { Layout.fillHeight: true }
            }
        }
    }

    RoundButton {
        objectName: "pairButton"
        visible: info.connected && tabs.currentIndex === 0
        enabled: info.canEdit
        text: "+"
        font.pixelSize: 28
        width: 64
        height: 64
        Material.background: app.primaryColor
        Material.foreground: "white"
        anchors { right: parent.right; bottom: parent.bottom; margins: 20 }
        onClicked: app.pushRoute("/pairWand", info.device)
    }

    AppDialog {
        id: ipdDialog
        objectName: "ipdDialog"
        onOpened: slider.forceActiveFocus()
        ColumnLayout {
            width: parent.width
            Label { objectName: "ipdDialogValue"; text: info.dialogIpdText; font.pixelSize: 18 }
            Slider {
                id: slider
                objectName: "ipdSlider"
                Layout.fillWidth: true
                enabled: info.canEdit
                from: info.minIpd
                to: info.maxIpd
                // What shows is the screen's: a value the service did not
                // take moves the handle back.
                value: info.dialogIpd
                stepSize: info.ipdDivisions > 0 ? (info.maxIpd - info.minIpd) / info.ipdDivisions : 0
                snapMode: Slider.SnapAlways
                onMoved: info.adjustIpd(value)
                ToolTip {
                    parent: slider.handle
                    visible: slider.pressed
                    text: Math.round(slider.value * 1000)
                }
            }
        }
    }

    // The name goes to the service once the user is done: Enter or "Save".
    // Escape, "Cancel" or a tap outside leave it as it was.
    AppDialog {
        id: nameDialog
        objectName: "nameDialog"
        onAboutToShow: nameField.text = info.friendlyName
        onOpened: nameField.forceActiveFocus()
        onAccepted: info.setFriendlyName(nameField.text)
        ColumnLayout {
            width: parent.width
            Label { text: "Friendly Name"; font.pixelSize: 18 }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                focus: true
                // The field keeps what the service stores: a longer name is cut.
                onTextEdited: {
                    const kept = info.storedName(text)
                    if (kept !== text) text = kept
                }
                onAccepted: if (info.canEdit) nameDialog.accept()
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "nameCancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "nameSave"
                text: "Save"
                flat: true
                enabled: info.canEdit
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
