import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// A message at the bottom of its parent: the screen it is declared in, or the window when
// the navigator opens it (Route.SnackBar). It goes after durationMs. With an action it stays
// until the person presses the action (the answer is "action") or closes it. An alert is red.
// Its label is named after it: objectName + "Text", its buttons + "Action" and + "Close".
Popup {
    id: bar
    objectName: "snackBar"

    property string text: ""
    property int durationMs: 4000
    property string actionText: ""
    property bool alert: false
    readonly property color fill: alert ? Theme.alertFill : Theme.snackFill
    // From show() or open() until it starts to close.
    readonly property bool shown: d.shown
    signal answered(var value)

    // Shows the message for ms (durationMs when not given), as an alert when asked.
    function show(message, ms, isAlert) {
        text = message
        alert = isAlert === true
        open()
        hideAfter(ms > 0 ? ms : durationMs)
    }
    function hideAfter(ms) {
        if (actionText.length > 0 || ms <= 0)
            return
        timer.interval = ms
        timer.restart()
    }

    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(implicitContentWidth + leftPadding + rightPadding, actionText.length > 0 ? 600 : 560,
                    parent ? parent.width - 32 : 560)
    padding: Theme.spaceM
    closePolicy: Popup.NoAutoClose
    Material.theme: Material.Dark
    background: Rectangle {
        radius: Theme.radiusXs
        color: bar.fill
    }
    onAboutToShow: d.shown = true
    onAboutToHide: d.shown = false
    // Opened by the navigator rather than through show().
    onOpened: if (!timer.running) hideAfter(durationMs)
    onClosed: {
        answered(d.answer)
        d.answer = undefined
    }

    QtObject {
        id: d
        property bool shown: false
        property var answer: undefined
    }

    contentItem: RowLayout {
        spacing: Theme.spaceS
        Label {
            objectName: bar.objectName + "Text"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.textOnSnack
            text: bar.text
        }
        TextButton {
            objectName: bar.objectName + "Action"
            visible: bar.actionText.length > 0
            text: bar.actionText
            ink: Theme.snackActionInk
            onClicked: {
                d.answer = "action"
                bar.close()
            }
        }
        IconButton {
            objectName: bar.objectName + "Close"
            visible: bar.actionText.length > 0
            iconName: "close"
            iconSize: Theme.iconM
            ink: Theme.textOnSnack
            onClicked: bar.close()
        }
    }

    Timer {
        id: timer
        onTriggered: bar.close()
    }
}
