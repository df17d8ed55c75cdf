import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A short message at the bottom of a screen for six seconds.
Popup {
    id: bar
    property alias text: label.text
    property alias textObjectName: label.objectName

    function show(message) {
        label.text = message
        open()
        timer.restart()
    }

    x: (parent ? (parent.width - width) / 2 : 0)
    y: (parent ? parent.height - height - 24 : 0)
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
        width: bar.availableWidth
        wrapMode: Text.WordWrap
        color: "#FFFFFF"
    }

    Timer {
        id: timer
        interval: 6000
        onTriggered: bar.close()
    }
}
