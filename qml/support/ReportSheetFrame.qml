import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A modal bottom sheet the navigator opens: its own rounded surface with a short drag
// handle, as tall as its content up to the window; it closes with an answer (finish).
Popup {
    id: sheet

    property var answerValue: undefined
    default property alias content: body.data
    signal answered(var value)

    function finish(value) {
        answerValue = value
        close()
    }

    parent: Overlay.overlay
    modal: true
    width: Math.min(640, parent ? parent.width : 640)
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height : 0
    padding: 0
    implicitHeight: flick.implicitHeight
    closePolicy: Popup.NoAutoClose
    onClosed: answered(answerValue)

    background: Rectangle {
        color: Theme.surfaceRaised
        radius: Theme.radiusL
        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            height: 16
            color: parent.color
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        implicitHeight: body.implicitHeight + 40
        contentHeight: body.implicitHeight + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Rectangle {
            x: (parent.width - width) / 2
            y: 10
            width: 36
            height: 4
            radius: Theme.radiusXs
            color: Theme.muted
            opacity: 0.6
        }
        Column {
            id: body
            x: 20
            y: 28
            width: parent.width - 40
            spacing: Theme.spaceM
        }
    }
}
