import QtQuick

// A named icon, drawn from the interface font's symbols so that the product
// needs no icon font.
Text {
    property string name
    property color tint: "#606470"
    property real size: 20

    readonly property var glyphs: ({
        "clock": "\u25F7", "spinner": "\u21BB", "usb": "\u2301", "error": "\u26A0",
        "moon": "\u263E", "eye": "\u25C9", "noData": "\u2298", "menu": "\u2630",
        "back": "\u2190", "message": "\u2709", "play": "\u25B6", "more": "\u22EE",
        "settings": "\u2699", "notes": "\u2637", "info": "\u24D8", "wand": "\u2726",
        "status": "\u2630", "actions": "\u2692", "help": "?"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : ""
    color: tint
    font.pixelSize: size
    font.family: "DejaVu Sans"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size * 1.2
    height: size * 1.2
}
