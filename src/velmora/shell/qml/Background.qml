import QtQuick

// The screens' background picture ("background.jpg"), darkened.
Rectangle {
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#2A2D38" }
        GradientStop { position: 1.0; color: "#15171E" }
    }
}
