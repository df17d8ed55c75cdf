import QtQuick
import QtQuick.Controls

// The home screen's snack bar: one message at a time at the bottom, for the given time,
// on red for an alert.
Rectangle {
    id: snack
    property alias text: label.text
    property bool shown: false
    property bool alert: false

    function show(message: string, ms: int, isAlert: bool) {
        label.text = message
        alert = isAlert
        timer.interval = ms > 0 ? ms : 4000
        shown = true
        timer.restart()
    }

    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
    anchors.bottom: parent ? parent.bottom : undefined
    anchors.bottomMargin: 24
    width: Math.min(label.implicitWidth + 32, 560, (parent ? parent.width : 400) - 32)
    height: label.implicitHeight + 24
    radius: 6
    color: alert ? HomeTexts.alertFill : "#323232"
    visible: shown
    z: 10

    Label {
        id: label
        objectName: "homeSnackText"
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
