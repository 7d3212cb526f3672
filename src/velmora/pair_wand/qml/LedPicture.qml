import QtQuick

// The status LED as a pattern shows it: off, or lit blue or red, with a dashed
// ring for a flashing one.
Item {
    id: root
    // "status_standby.png", "status_connected_blue.png", "status_connecting.png",
    // "status_requestcode_blue.png": the pattern's picture.
    property string picture
    readonly property bool flashing: picture.indexOf("connected_blue") >= 0 || picture.indexOf("connecting") >= 0
    readonly property color lampColour: picture.indexOf("standby") >= 0 ? "#9a9ca3"
                                      : picture.indexOf("connecting") >= 0 ? "#e0312b" : "#2b7de0"
    implicitWidth: 100
    implicitHeight: 50

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: app.darkGrey
    }
    Repeater {
        model: root.flashing ? 8 : 0
        delegate: Rectangle {
            width: 4
            height: 8
            radius: 2
            color: root.lampColour
            x: root.width / 2 - width / 2 + Math.sin(index * Math.PI / 4) * 19
            y: root.height / 2 - height / 2 - Math.cos(index * Math.PI / 4) * 19
            rotation: index * 45
        }
    }
    Rectangle {
        anchors.centerIn: parent
        width: 22
        height: 22
        radius: 11
        color: root.lampColour
        border.color: Qt.lighter(root.lampColour, 1.4)
        border.width: 2
    }
}
