import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Velmora.WandCard
import "qrc:/velmora/shell"

// One wand paired to the glasses: its firmware state, its update, and through
// the menu its details, its preferences and (developer mode) another firmware.
Pane {
    id: card
    property string deviceId
    property var wand
    property var availableVersion

    function showFirmwareFlashDialog(firmwarePath) {
        flashDialog.firmwarePath = firmwarePath
        // The versions known as the dialog opens: a call in a binding is not
        // evaluated again when the wand's record arrives or changes.
        flashDialog.target = wandState.flashTarget(firmwarePath)
        flashDialog.open()
    }

    objectName: "wandCard_" + (wand ? wand.mappedId : "")
    padding: 0
    Material.elevation: 1
    background: Rectangle { color: "white"; radius: 4 }

    AccessoryCardState {
        id: wandState
        deviceId: card.deviceId
        wand: card.wand
        availableVersion: card.availableVersion
        onCloseFlashDialog: flashDialog.close()
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 16
            Picture { asset: "wand.png"; Layout.preferredWidth: 40; Layout.preferredHeight: 48 }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label { text: "Wand"; font.pixelSize: 17 }
                Label { objectName: "wandSubtitle"; text: wandState.subtitle; color: app.lightGrey; font.pixelSize: 13 }
            }
            Item { Layout.fillWidth: true }
            ToolButton {
                objectName: "wandMenu_" + (card.wand ? card.wand.mappedId : "")
                contentItem: Icon { name: "more"; tint: app.darkGrey }
                onClicked: { wandState.menuEntries(); menu.open() }
                Menu {
                    id: menu
                    x: parent.width - width
                    y: parent.height
                    // As wide as its widest entry: the default width cuts
                    // "Load Alternate Firmware" short.
                    width: {
                        let widest = 0
                        for (let i = 0; i < count; ++i)
                            widest = Math.max(widest, itemAt(i) ? itemAt(i).implicitWidth : 0)
                        return Math.max(implicitWidth, widest + leftPadding + rightPadding)
                    }
                    MenuItem { text: "Show Details"; onTriggered: detailsDialog.open() }
                    // What changes the wand waits for the service.
                    MenuItem { text: "Preferences"; enabled: wandState.canEdit; onTriggered: preferencesDialog.open() }
                    MenuSeparator { visible: wandState.developer; height: visible ? implicitHeight : 0 }
                    MenuItem {
                        text: "Load Alternate Firmware"
                        visible: wandState.developer
                        enabled: wandState.canEdit
                        height: visible ? implicitHeight : 0
                        onTriggered: firmwarePicker.open()
                    }
                }
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: "#E0E0E0" }
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 8
            Layout.minimumHeight: 8
            Button {
                objectName: "updateButton"
                visible: wandState.outOfDate
                enabled: wandState.canEdit
                text: "Update"
                flat: true
                onClicked: card.showFirmwareFlashDialog("")
            }
        }
    }

    FileDialog {
        id: firmwarePicker
        objectName: "firmwarePicker"
        title: "Load Alternate Firmware"
        fileMode: FileDialog.OpenFile
        onAccepted: card.showFirmwareFlashDialog(wandState.localPath(selectedFile))
    }

    // A tap outside closes none of the card's dialogs; Escape does, as their
    // "Cancel" or "Ok" would.
    AppDialog {
        id: flashDialog
        objectName: "flashDialog"
        property string firmwarePath
        property string target
        closePolicy: Popup.CloseOnEscape
        preferredWidth: 380
        onRejected: wandState.cancelFlashDialog()
        header: Label {
            text: "Update Firmware"
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 20
            topPadding: 20
        }
        ColumnLayout {
            width: parent.width
            spacing: 12
            Label {
                objectName: "flashTarget"
                text: flashDialog.target
                Layout.alignment: Qt.AlignHCenter
                font.pixelSize: 16
            }
            Label { text: "Your wand may turn off and on several times."; wrapMode: Text.Wrap; Layout.fillWidth: true }
            ProgressBar {
                objectName: "flashProgress"
                Layout.fillWidth: true
                implicitHeight: 5
                indeterminate: wandState.flashing
                value: 0
                background: Rectangle { implicitHeight: 5; color: app.offWhite }
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "flashCancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "flashOk"
                text: "Ok"
                flat: true
                enabled: !wandState.flashing && wandState.canEdit
                onClicked: wandState.flashFirmware(flashDialog.firmwarePath)
            }
        }
    }

    AppDialog {
        id: preferencesDialog
        objectName: "preferencesDialog"
        closePolicy: Popup.CloseOnEscape
        preferredWidth: 340
        header: Label { text: "Preferences"; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 20; topPadding: 20 }
        ColumnLayout {
            width: parent.width
            // Each switch shows what the card holds: one the service did not
            // take goes back.
            RowLayout {
                Label { text: "Swap 1\u21942 buttons"; Layout.fillWidth: true }
                Switch {
                    objectName: "swapSwitch"
                    enabled: wandState.canEdit
                    checked: wandState.swapOneTwo
                    onToggled: {
                        wandState.toggleSwapOneTwo(checked)
                        checked = Qt.binding(function() { return wandState.swapOneTwo })
                    }
                }
            }
            RowLayout {
                Label { text: "Invert Y"; Layout.fillWidth: true }
                Switch {
                    objectName: "invertSwitch"
                    enabled: wandState.canEdit
                    checked: wandState.invertY
                    onToggled: {
                        wandState.toggleInvertY(checked)
                        checked = Qt.binding(function() { return wandState.invertY })
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button { text: "Ok"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }

    AppDialog {
        id: detailsDialog
        objectName: "detailsDialog"
        closePolicy: Popup.CloseOnEscape
        // A fingerprint's forty hex digits fit on their line.
        preferredWidth: 560
        header: Label { text: "Wand Details"; horizontalAlignment: Text.AlignHCenter; font.pixelSize: 20; topPadding: 20 }
        ColumnLayout {
            width: parent.width
            spacing: 2
            Repeater {
                model: [["Firmware", 0, 2], ["Hardware", 2, 4], ["Identifier", 4, 6], ["Serial", 6, 8]]
                delegate: ColumnLayout {
                    required property var modelData
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 0
                    Label { text: modelData[0]; font.bold: true }
                    Repeater {
                        model: wandState.detailLines.slice(modelData[1], modelData[2])
                        delegate: TextEdit {
                            required property string modelData
                            text: modelData
                            readOnly: true
                            selectByMouse: true
                            Layout.fillWidth: true
                            wrapMode: TextEdit.WrapAnywhere
                            font.family: "DejaVu Sans Mono"
                            font.pixelSize: 13
                        }
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button { text: "Ok"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
    }
}
