import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The window and its stack of pages; what each page shows is its screen's.
ApplicationWindow {
    id: window
    width: 960
    height: 640
    // Every page and dialog fits whole at this size: the device page's three
    // tabs and two wand cards clear of its "+" button, the widest dialog (a
    // wand's details, 560) within the margins.
    minimumWidth: 640
    minimumHeight: 480
    visible: false
    title: app.title

    Material.theme: Material.Light
    Material.primary: app.primaryColor
    Material.accent: app.primaryColor

    StackView {
        id: stack
        objectName: "stack"
        anchors.fill: parent
        // The keys of the pages go through the stack; Tab starts at the page.
        focus: true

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
        function onLeaveRequested() { if (stack.depth > 1) stack.pop() }
        function onNotice(text) { notice.show(text) }
    }

    // A short message at the bottom of the window, over every page and dialog.
    Rectangle {
        id: notice
        objectName: "snackBar"
        parent: Overlay.overlay
        z: 1000
        visible: false
        function show(message) { noticeText.text = message; visible = true; noticeTimer.restart() }
        width: Math.min(noticeText.implicitWidth + 32, (parent ? parent.width : 0) - 32)
        height: noticeText.implicitHeight + 24
        x: ((parent ? parent.width : 0) - width) / 2
        y: (parent ? parent.height : 0) - height - 24
        color: app.darkGrey
        radius: 4
        Label {
            id: noticeText
            objectName: "noticeText"
            anchors.fill: parent
            anchors.margins: 12
            color: "white"
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        // Long enough to read a sentence.
        Timer { id: noticeTimer; interval: 6000; onTriggered: notice.visible = false }
    }

    // The keyboard's place: a frame around the control that Tab (or Shift+Tab)
    // gave the focus to, over pages and dialogs alike.
    Rectangle {
        id: focusFrame
        objectName: "focusFrame"
        parent: Overlay.overlay
        z: 2000
        readonly property Item target: window.activeFocusItem && window.activeFocusItem.visualFocus === true
                                       ? window.activeFocusItem : null
        visible: target !== null
        color: "transparent"
        border.color: app.primaryColor
        border.width: 2
        radius: 3
        function place() {
            if (!target || !parent) return
            const r = target.mapToItem(parent, 0, 0, target.width, target.height)
            x = r.x - 2
            y = r.y - 2
            width = r.width + 4
            height = r.height + 4
        }
        onTargetChanged: place()
        // After the frame's layout and before it is drawn: the control may have
        // moved (a list scrolled, a dialog opened).
        Connections {
            target: window
            function onAfterAnimating() { focusFrame.place() }
        }
    }

    Component.onCompleted: stack.push(app.routeUrl("/"), { "routeArgument": null })
}
