import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Velmora.PairWand
import "qrc:/velmora/shell"

// The pairing wizard of one pair of glasses; its state is the C++ screen's.
Page {
    id: page
    objectName: "pairWandScreen"
    property var routeArgument
    readonly property alias screen: state
    readonly property var content: state.content

    PairWandScreen {
        id: state
        device: page.routeArgument
    }

    function pictureName(picture) {
        // "assets/images/wand_highlight_sysxb.png" shows the highlight "sysxb".
        var m = /wand_highlight_([a-z0-9]+)\.png$/.exec(picture)
        return m ? m[1] : "none"
    }

    Connections {
        target: page.screen
        function onCloseRequested() { page.StackView.view.pop() }
        function onHomeRequested() { app.returnHome() }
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
                    text: "Pair Wand"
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
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            objectName: "page" + page.screen.page
            width: Math.min(parent.width - 48, 640)
            x: (parent.width - width) / 2
            y: 24
            spacing: 16

            // The page's header: title, divider, picture.
            Label {
                objectName: "pageTitle"
                text: page.content.title
                font.family: app.headerFontFamily
                font.pixelSize: 20
                Layout.fillWidth: true
            }
            Rectangle {
                color: app.primaryColor
                implicitHeight: 1
                Layout.fillWidth: true
            }
            WandPicture {
                highlight: page.pictureName(page.content.picture)
                Layout.alignment: Qt.AlignHCenter
            }

            Label {
                objectName: "pageText"
                text: page.content.text
                wrapMode: Text.Wrap
                font.pixelSize: 15
                Layout.fillWidth: true
            }
            Label {
                objectName: "pairingCode"
                visible: page.screen.page === 5
                text: page.screen.pairingCode
                font.pixelSize: 36
                font.bold: true
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Layout.minimumHeight: 48
            }
            Label {
                visible: page.content.textAfterCode !== ""
                text: page.content.textAfterCode
                wrapMode: Text.Wrap
                font.pixelSize: 15
                Layout.fillWidth: true
            }

            // The "LED Pattern" page: one card per pattern in place of buttons.
            Repeater {
                model: page.screen.page === 1 ? page.screen.ledModes : []
                delegate: ItemDelegate {
                    objectName: "ledMode" + index
                    enabled: modelData.enabled
                    focusPolicy: Qt.StrongFocus
                    Layout.fillWidth: true
                    implicitHeight: 74
                    onClicked: page.screen.chooseLedMode(index)
                    background: Rectangle {
                        color: parent.down ? app.offWhite : "white"
                        radius: 4
                        border.color: app.offWhite
                    }
                    contentItem: RowLayout {
                        spacing: 16
                        LedPicture {
                            picture: modelData.picture
                            Layout.preferredWidth: 100
                            Layout.preferredHeight: 50
                        }
                        Label {
                            text: modelData.caption
                            font.pixelSize: 15
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }

            // The page's buttons: the primary raised, the secondary outlined below.
            Button {
                objectName: "primary"
                visible: page.content.primary !== ""
                enabled: page.content.primaryEnabled
                text: page.content.primary
                highlighted: true
                Layout.fillWidth: true
                onClicked: page.screen.primary()
            }
            Button {
                objectName: "secondary"
                visible: page.content.secondary !== ""
                enabled: page.content.secondaryEnabled
                text: page.content.secondary
                flat: true
                Layout.fillWidth: true
                background: Rectangle {
                    implicitHeight: 40
                    radius: 4
                    color: parent.down ? app.offWhite : "transparent"
                    border.color: app.primaryColor
                    border.width: 1
                }
                onClicked: page.screen.secondary()
            }
        }
    }
}
