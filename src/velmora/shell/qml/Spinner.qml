import QtQuick

// A busy state: the refresh icon, one full turn every two seconds.
Icon {
    name: "spinner"
    RotationAnimator on rotation { from: 0; to: 360; duration: 2000; loops: Animation.Infinite; running: true }
}
