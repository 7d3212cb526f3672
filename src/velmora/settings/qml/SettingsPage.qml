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
        focusPolicy: Qt.StrongFocus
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
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                onClicked: saveLogDialog.openWith(page.screen.suggestedLogFileName())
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
                enabled: page.screen.serviceConnected
                focusPolicy: Qt.StrongFocus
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

    // The log package's save dialog: a folder to browse and the package's
    // name, which stays as it is while the user moves between folders.
    AppDialog {
        id: saveLogDialog
        objectName: "saveLogDialog"
        title: "Save log package"
        preferredWidth: 560
        height: Math.min(460, (parent ? parent.height : 460) - 32)
        // Where it opens; it stays where the user last was.
        property alias currentFolder: chooser.currentFolder

        function openWith(suggestedName) {
            chooser.refresh()
            chooser.fileName = suggestedName
            open()
        }
        onOpened: nameField.forceActiveFocus()
        onAccepted: {
            const failure = page.screen.saveLogs(chooser.target())
            if (failure === "") {
                savedDialog.open()
            } else {
                notSavedText.text = failure
                notSavedDialog.open()
            }
        }

        SaveFileChooser { id: chooser }

        ColumnLayout {
            anchors.fill: parent
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                ToolButton {
                    objectName: "folderUp"
                    text: "\u2191"
                    font.pixelSize: 18
                    enabled: chooser.canGoUp
                    onClicked: chooser.up()
                    ToolTip.visible: hovered
                    ToolTip.text: "Parent folder"
                }
                Label {
                    objectName: "folderPath"
                    text: chooser.folder
                    // The whole path, however deep: a cut one hides where the package goes.
                    wrapMode: Text.WrapAnywhere
                    color: app.lightGrey
                    Layout.fillWidth: true
                }
            }
            ListView {
                id: entryList
                objectName: "folderEntries"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                activeFocusOnTab: true
                keyNavigationEnabled: true
                model: chooser.entries
                ScrollBar.vertical: ScrollBar {}
                Keys.onReturnPressed: chooser.choose(currentIndex)
                Keys.onEnterPressed: chooser.choose(currentIndex)
                Keys.onSpacePressed: chooser.choose(currentIndex)
                delegate: ItemDelegate {
                    objectName: "folderEntry_" + modelData.name
                    width: ListView.view.width
                    text: (modelData.folder ? "\u25B8  " : "     ") + modelData.name + (modelData.folder ? "/" : "")
                    font.pixelSize: 14
                    highlighted: ListView.isCurrentItem && ListView.view.activeFocus
                    onClicked: { entryList.currentIndex = index; chooser.choose(index) }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 12
                Label { text: "File name" }
                TextField {
                    id: nameField
                    objectName: "fileNameTextField"
                    Layout.fillWidth: true
                    selectByMouse: true
                    onTextEdited: chooser.fileName = text
                    onAccepted: if (chooser.canSave) saveLogDialog.accept()
                    // A package picked in the list gives its name.
                    Connections {
                        target: chooser
                        function onChanged() { if (nameField.text !== chooser.fileName) nameField.text = chooser.fileName }
                    }
                }
            }
        }
        footer: DialogButtonBox {
            Button { objectName: "saveCancel"; text: "Cancel"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button {
                objectName: "saveButton"
                text: "Save"
                flat: true
                enabled: chooser.canSave
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }

    AppDialog {
        id: notSavedDialog
        objectName: "logPackageNotSaved"
        title: "Log package not saved"
        preferredWidth: 560
        standardButtons: Dialog.Ok
        Label {
            id: notSavedText
            objectName: "logPackageFailure"
            width: parent.width
            wrapMode: Text.Wrap
        }
    }

    AppDialog {
        id: savedDialog
        objectName: "logPackageSaved"
        title: "Success"
        preferredWidth: 320
        standardButtons: Dialog.Ok
        Label { text: "Log package saved" }
    }
}
