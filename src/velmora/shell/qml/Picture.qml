import QtQuick

// The product's pictures, by asset name ("glasses.png", "wand.png", ...), drawn
// in place so that they scale with the layout.
Item {
    id: picture
    property string asset
    implicitWidth: 48
    implicitHeight: 48

    readonly property color frame: asset === "glasses_mv.png" ? "#606470" : "#323643"
    readonly property color accent: "#F15922"

    // Glasses: two lenses on a bridge.
    Item {
        visible: picture.asset === "glasses.png" || picture.asset === "glasses_mv.png"
                 || picture.asset === "glasses_photo.jpg"
        anchors.centerIn: parent
        width: Math.min(parent.width, parent.height * 2.4)
        height: width / 2.4
        Rectangle {
            x: 0; y: parent.height * 0.15; width: parent.width * 0.42; height: parent.height * 0.7
            radius: height * 0.35; color: "#1E2230"; border.color: picture.frame; border.width: Math.max(2, height * 0.08)
        }
        Rectangle {
            x: parent.width * 0.58; y: parent.height * 0.15; width: parent.width * 0.42; height: parent.height * 0.7
            radius: height * 0.35; color: "#1E2230"; border.color: picture.frame; border.width: Math.max(2, height * 0.08)
        }
        Rectangle {
            x: parent.width * 0.4; y: parent.height * 0.3; width: parent.width * 0.2; height: Math.max(2, parent.height * 0.08)
            color: picture.frame
        }
        Rectangle {
            x: parent.width * 0.08; y: parent.height * 0.3; width: parent.width * 0.1; height: Math.max(2, parent.height * 0.06)
            radius: height / 2; color: picture.accent
        }
    }
    // A wand: a slim body with a lit tip.
    Item {
        visible: picture.asset === "wand.png"
        anchors.centerIn: parent
        width: parent.height * 0.3
        height: parent.height * 0.9
        rotation: 30
        Rectangle { anchors.fill: parent; radius: width / 2; color: "#323643" }
        Rectangle { width: parent.width * 0.7; height: width; radius: width / 2; color: picture.accent
                    anchors.horizontalCenter: parent.horizontalCenter; y: parent.width * 0.15 }
    }
    // The logo: the letter Q on a ring.
    Rectangle {
        visible: picture.asset === "qv.png"
        anchors.centerIn: parent
        width: Math.min(parent.width, parent.height); height: width; radius: width / 2
        color: "transparent"; border.color: picture.accent; border.width: width * 0.12
        Text { anchors.centerIn: parent; text: "Q"; color: picture.accent; font.bold: true; font.pixelSize: parent.height * 0.5 }
    }
    // Anything else: a question mark on a tile.
    Rectangle {
        visible: picture.asset === "unknown.png"
        anchors.centerIn: parent
        width: Math.min(parent.width, parent.height); height: width; radius: width * 0.15
        color: "#606470"
        Text { anchors.centerIn: parent; text: "?"; color: "white"; font.bold: true; font.pixelSize: parent.height * 0.6 }
    }
}
