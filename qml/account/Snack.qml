import QtQuick
import QtQuick.Controls

// A short message at the bottom of a screen that goes away by itself.
Rectangle {
    id: snack
    property alias text: label.text
    property bool shown: false

    function show(message, ms) {
        label.text = message
        timer.interval = ms || 4000
        shown = true
        timer.restart()
    }

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(label.implicitWidth + 32, (parent ? parent.width : 400) - 32)
    height: label.implicitHeight + 24
    radius: 6
    color: "#323232"
    visible: shown
    z: 10

    Label {
        id: label
        anchors.fill: parent
        anchors.margins: 12
        color: "white"
        wrapMode: Text.WordWrap
        verticalAlignment: Text.AlignVCenter
    }
    Timer {
        id: timer
        onTriggered: snack.shown = false
    }
}
