import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The window and its stack of pages; what each page shows is its screen's.
ApplicationWindow {
    id: window
    width: 960
    height: 640
    visible: false
    title: app.title

    Material.theme: Material.Light
    Material.primary: app.primaryColor
    Material.accent: app.primaryColor

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent

        // New pages fade in; nothing slides.
        pushEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
        pushExit: Transition {}
        popEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
        popExit: Transition {}
        replaceEnter: Transition { NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 150 } }
        replaceExit: Transition {}
    }

    Connections {
        target: app
        function onNavigationRequested(page, argument, replaceTop) {
            if (replaceTop)
                stack.replace(page, { "routeArgument": argument })
            else
                stack.push(page, { "routeArgument": argument })
        }
        // The home page is the bottom one: every page above it goes.
        function onHomeRequested() { stack.pop(null) }
    }

    Component.onCompleted: stack.push(app.routeUrl("/"), { "routeArgument": null })
}
