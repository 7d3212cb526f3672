import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Velmora.Settings
import "qrc:/velmora/shell"

// The application's switches and the log package; the state is the C++ screen's.
Page {
    id: page
    objectName: "settingsScreen"
    property var routeArgument
    readonly property alias screen: state

    SettingsScreen { id: state }

    component Heading: Label {
        font.pixelSize: 14
        font.bold: true
        color: app.primaryColor
        topPadding: 20
        leftPadding: 16
        bottomPadding: 4
        Layout.fillWidth: true
    }
    // A switch that shows the screen's value: the user's toggle goes to the
    // screen, and the switch keeps following the value afterwards.
    component Setting: SwitchDelegate {
        id: setting
        property bool value
        signal switched(bool on)
        // A change needs the service.
        enabled: page.screen.serviceConnected
        font.pixelSize: 15
        Layout.fillWidth: true
        checked: value
        onToggled: {
            switched(checked)
            checked = Qt.binding(function() { return setting.value })
        }
    }

    header: ColumnLayout {
        spacing: 0
        ToolBar {
            Layout.fillWidth: true
            RowLayout {
                anchors.fill: parent
                ToolButton {
                    objectName: "back"
                    text: "\u2190"
                    font.pixelSize: 22
                    Material.foreground: "white"
                    onClicked: page.StackView.view.pop()
                }
                Label {
                    text: "Quorvane - Velmora"
                    font.pixelSize: 20
                    color: "white"
                    Layout.fillWidth: true
                }
            }
        }
        ServiceBanner { away: !page.screen.serviceConnected; Layout.fillWidth: true }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight + 24
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            width: Math.min(parent.width - 32, 720)
            x: (parent.width - width) / 2
            spacing: 0

            Heading { text: "System tray icon" }
            Setting {
                objectName: "showOnStartup"
                text: "Show on startup"
                value: page.screen.showOnStartup
                onSwitched: on => page.screen.toggleSystrayOnStartup(on)
            }

            Heading { text: "Diagnostics" }
            ItemDelegate {
                objectName: "saveLogPackage"
                text: "Save log package"
                font.pixelSize: 15
                Layout.fillWidth: true
                onClicked: {
                    saveLogDialog.selectedFile = saveLogDialog.currentFolder + "/" + page.screen.suggestedLogFileName()
                    saveLogDialog.open()
                }
                Label {
                    anchors.right: parent.right
                    anchors.rightMargin: 20
                    anchors.verticalCenter: parent.verticalCenter
                    text: "\u203a"
                    font.pixelSize: 24
                    color: app.lightGrey
                }
            }
            Setting {
                objectName: "enhancedLogging"
                text: "Enhanced logging"
                value: page.screen.enhancedLogging
                onSwitched: on => page.screen.toggleEnhancedLogging(on)
            }

            Heading { text: "Experimental" }
            Setting {
                objectName: "forceBoot"
                text: "Force Boot Unsupported USB"
                value: page.screen.forceBoot
                onSwitched: on => page.screen.toggleSpeedOverrideBootAnyway(on)
            }

            Heading {
                visible: page.screen.developerSection
                enabled: page.screen.serviceConnected
                text: "Developer Settings"
            }
            Setting {
                objectName: "autoBoot"
                visible: page.screen.developerSection
                text: "Global Auto-boot"
                value: page.screen.autoBoot
                onSwitched: on => page.screen.toggleAutoBoot(on)
            }
            ItemDelegate {
                id: overrideRow
                objectName: "overrideRow"
                visible: page.screen.developerSection
                Layout.fillWidth: true
                implicitHeight: 64
                // Without a file the row picks one; with one it offers a menu.
                onClicked: page.screen.hasOverride ? overrideMenu.popup(overrideRow, overrideRow.width - overrideMenu.width, overrideRow.height)
                                                   : overrideFileDialog.open()
                contentItem: RowLayout {
                    ColumnLayout {
                        spacing: 2
                        Layout.fillWidth: true
                        Label {
                            text: "Global Override Firmware"
                            font.pixelSize: 15
                        }
                        Label {
                            objectName: "overrideName"
                            text: page.screen.overrideName
                            font.pixelSize: 13
                            color: app.lightGrey
                            elide: Text.ElideMiddle
                            Layout.fillWidth: true
                        }
                    }
                    Label {
                        text: "\u22ee"
                        font.pixelSize: 22
                        color: app.lightGrey
                    }
                }
                Menu {
                    id: overrideMenu
                    objectName: "overrideMenu"
                    MenuItem {
                        objectName: "pickNew"
                        text: "Pick New"
                        onTriggered: overrideFileDialog.open()
                    }
                    MenuItem {
                        objectName: "clearCurrent"
                        text: "Clear Current"
                        onTriggered: page.screen.clearOverride()
                    }
                }
            }
        }
    }

    FileDialog {
        id: overrideFileDialog
        objectName: "overrideFileDialog"
        title: "Global Override Firmware"
        fileMode: FileDialog.OpenFile
        onAccepted: page.screen.pickOverride(selectedFile)
    }

    FileDialog {
        id: saveLogDialog
        objectName: "saveLogDialog"
        title: "Save log package"
        fileMode: FileDialog.SaveFile
        acceptLabel: "Save"
        nameFilters: ["Zip files (*.zip)"]
        onAccepted: {
            const failure = page.screen.saveLogs(selectedFile, currentFolder)
            if (failure === "") {
                savedDialog.open()
            } else {
                notSavedText.text = failure
                notSavedDialog.open()
            }
        }
    }

    Dialog {
        id: notSavedDialog
        objectName: "logPackageNotSaved"
        title: "Log package not saved"
        modal: true
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        standardButtons: Dialog.Ok
        Label {
            id: notSavedText
            objectName: "logPackageFailure"
            width: parent.width
            wrapMode: Text.Wrap
        }
    }

    Dialog {
        id: savedDialog
        objectName: "logPackageSaved"
        title: "Success"
        modal: true
        anchors.centerIn: parent
        standardButtons: Dialog.Ok
        Label { text: "Log package saved" }
    }
}
