import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A short message at the bottom of the window for the given time.
Popup {
    id: bar
    property alias text: label.text

    function show(message, ms) {
        label.text = message
        timer.interval = ms
        open()
        timer.restart()
    }

    parent: Overlay.overlay
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(560, parent ? parent.width - 32 : 560)
    padding: 14
    closePolicy: Popup.NoAutoClose
    Material.theme: Material.Dark
    background: Rectangle {
        radius: 6
        color: "#323232"
    }

    Label {
        id: label
        objectName: bar.objectName + "Text"
        width: bar.availableWidth
        wrapMode: Text.WordWrap
        color: "#FFFFFF"
    }

    Timer {
        id: timer
        onTriggered: bar.close()
    }
}
