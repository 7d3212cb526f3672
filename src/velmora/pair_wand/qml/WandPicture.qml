import QtQuick
import QtQuick.Controls

// A wand seen from above, with the buttons a page talks about in the accent
// colour. highlight names them: "sys", "status", "sysxb", "12", "none", "error".
Item {
    id: root
    property string highlight: "none"
    property color accent: app.primaryColor
    implicitWidth: 300
    implicitHeight: 90

    function lit(name) {
        if (highlight === "sys") return name === "SYS"
        if (highlight === "status") return name === "LED"
        if (highlight === "sysxb") return name === "SYS" || name === "X" || name === "B"
        if (highlight === "12") return name === "1" || name === "2"
        return false
    }

    Rectangle {
        id: body
        anchors.centerIn: parent
        width: 280
        height: 70
        radius: 35
        color: app.darkGrey
        opacity: root.highlight === "error" ? 0.5 : 1

        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 28
            spacing: 14
            Repeater {
                model: ["LED", "SYS", "1", "2", "X", "B"]
                delegate: Rectangle {
                    width: modelData === "LED" ? 14 : 30
                    height: width
                    radius: width / 2
                    anchors.verticalCenter: parent.verticalCenter
                    color: root.lit(modelData) ? root.accent : (modelData === "LED" ? app.lightGrey : app.offWhite)
                    border.color: root.lit(modelData) ? "white" : "transparent"
                    border.width: 2
                    Label {
                        anchors.centerIn: parent
                        visible: modelData !== "LED"
                        text: modelData
                        font.pixelSize: modelData === "SYS" ? 9 : 12
                        font.bold: true
                        color: root.lit(modelData) ? "white" : app.darkGrey
                    }
                }
            }
        }
    }

    // Something went wrong: a cross over the wand.
    Label {
        anchors.centerIn: parent
        visible: root.highlight === "error"
        text: "\u2715"
        font.pixelSize: 56
        color: root.accent
    }
}
