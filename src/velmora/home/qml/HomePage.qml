import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.Home
import "qrc:/velmora/shell"

// The first screen: one card per connected device, the drawer and the About dialog.
Page {
    id: page
    property var routeArgument
    // Cards read their friendly names again when the page is shown anew.
    signal shownAgain()

    StackView.onActivated: shownAgain()

    HomeScreenState { id: home }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "drawerButton"
                contentItem: Icon { name: "menu"; tint: "white" }
                onClicked: drawer.open()
            }
            Label {
                text: "Glasses"
                color: "white"
                font.pixelSize: 20
                Layout.fillWidth: true
            }
        }
    }

    background: Background {}

    ListView {
        id: list
        objectName: "deviceList"
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8
        clip: true
        visible: home.serviceConnected
        model: home.devices
        delegate: GlassesCard {
            width: ListView.view.width
            onOpened: app.pushRoute("/deviceInfo", device)
            Connections {
                target: page
                function onShownAgain() { refresh() }
            }
        }
    }

    Pane {
        id: disconnected
        objectName: "serviceDisconnected"
        visible: !home.serviceConnected
        property bool expanded: false
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
        Material.elevation: 2
        padding: 0
        ColumnLayout {
            width: parent.width
            spacing: 0
            ItemDelegate {
                Layout.fillWidth: true
                focusPolicy: Qt.StrongFocus
                onClicked: disconnected.expanded = !disconnected.expanded
                contentItem: RowLayout {
                    spacing: 12
                    Icon { name: "noData"; tint: app.lightGrey; size: 24 }
                    Label { text: "Service disconnected"; font.pixelSize: 16; Layout.fillWidth: true }
                    Label { text: disconnected.expanded ? "\u25B4" : "\u25BE"; color: app.lightGrey }
                }
            }
            Rectangle { visible: disconnected.expanded; Layout.fillWidth: true; height: 1; color: app.primaryColor }
            RowLayout {
                visible: disconnected.expanded
                Layout.margins: 8
                Button {
                    text: "Help"
                    flat: true
                    onClicked: Qt.openUrlExternally(home.supportUrl)
                }
            }
        }
    }

    Drawer {
        id: drawer
        focus: true
        width: 280
        height: page.height + (page.header ? page.header.height : 0)
        interactive: page.StackView.status === StackView.Active
        ColumnLayout {
            anchors.fill: parent
            spacing: 0
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 140
                color: app.darkGrey
                ColumnLayout {
                    anchors.fill: parent
                    anchors.margins: 16
                    Picture { asset: "qv.png"; Layout.preferredHeight: 60; Layout.preferredWidth: 60 }
                    Label { text: "Quorvane"; color: "white"; font.family: app.headerFontFamily; font.pixelSize: 28 }
                }
            }
            ItemDelegate {
                text: "Settings"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                onClicked: { drawer.close(); app.pushRoute("/settings") }
            }
            ItemDelegate {
                text: "Release Notes"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                onClicked: { drawer.close(); app.pushRoute("/releaseNotes") }
            }
            ItemDelegate {
                text: "About"
                focusPolicy: Qt.StrongFocus
                Layout.fillWidth: true
                onClicked: { drawer.close(); about.open() }
            }
            Item { Layout.fillHeight: true }
        }
    }

    AppDialog {
        id: about
        objectName: "aboutDialog"
        padding: 24
        ColumnLayout {
            width: parent.width
            spacing: 8
            RowLayout {
                spacing: 16
                Layout.fillWidth: true
                Picture {
                    objectName: "aboutLogo"
                    asset: "qv.png"
                    Layout.topMargin: 20
                    Layout.preferredHeight: 60
                    Layout.preferredWidth: 60
                    MouseArea { anchors.fill: parent; onClicked: home.onLogoTap() }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    Label { text: app.shortName; font.pixelSize: 22 }
                    Label { text: app.version; color: app.lightGrey }
                    Label {
                        text: "\u00A9 Quorvane. All rights reserved."
                        color: app.lightGrey
                        font.pixelSize: 12
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                }
            }
        }
        footer: DialogButtonBox {
            // About gives way to the licences: a modal dialog left open below
            // another keeps the wheel from the one on top.
            Button { objectName: "viewLicences"; text: "View Licenses"; flat: true; onClicked: { about.close(); licences.open() } }
            Button { objectName: "aboutClose"; text: "Close"; flat: true; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
    }

    // The licence page: the list of notices, and each notice whole on a page
    // of its own that scrolls to its last line. Where the window is tall
    // enough it leaves room below it for the notice at the window's foot.
    AppDialog {
        id: licences
        objectName: "licencesDialog"
        property int shown: -1
        readonly property real overlayHeight: Overlay.overlay ? Overlay.overlay.height : page.height
        readonly property real margin: overlayHeight >= 600 ? 104 : 16
        title: shown < 0 ? "Licenses" : home.licences[shown].name
        preferredWidth: 760
        height: overlayHeight - 2 * margin
        standardButtons: Dialog.Close
        onAboutToShow: shown = -1
        onOpened: licenceList.forceActiveFocus()
        onShownChanged: shown < 0 ? licenceList.forceActiveFocus() : licenceText.forceActiveFocus()

        ListView {
            id: licenceList
            objectName: "licenceList"
            visible: licences.shown < 0
            anchors.fill: parent
            clip: true
            activeFocusOnTab: true
            keyNavigationEnabled: true
            boundsBehavior: Flickable.StopAtBounds
            model: home.licences
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
            // Enter or Space opens the notice the keyboard is on.
            Keys.onReturnPressed: licences.shown = currentIndex
            Keys.onEnterPressed: licences.shown = currentIndex
            Keys.onSpacePressed: licences.shown = currentIndex
            delegate: ItemDelegate {
                objectName: "licence_" + index
                width: ListView.view.width
                text: modelData.name
                font.pixelSize: 15
                highlighted: ListView.isCurrentItem && ListView.view.activeFocus
                onClicked: licences.shown = index
            }
        }

        ColumnLayout {
            visible: licences.shown >= 0
            anchors.fill: parent
            spacing: 8
            Button {
                objectName: "allLicences"
                text: "\u2190 All licenses"
                flat: true
                onClicked: licences.shown = -1
            }
            ReadingView {
                id: licenceText
                objectName: "licenceText"
                Layout.fillWidth: true
                Layout.fillHeight: true
                padding: 4
                pixelSize: 12
                textFormat: Text.PlainText
                text: licences.shown < 0 ? "" : home.licences[licences.shown].text
                // Each notice opens at its first line.
                onTextChanged: contentY = 0
            }
        }
    }
}
