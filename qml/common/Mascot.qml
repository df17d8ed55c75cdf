import QtQuick
import Trevalune

// The service's mascot, a square of `size` logical pixels.
Item {
    id: mascot
    property real size: Theme.mascotSize
    implicitWidth: size
    implicitHeight: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: Theme.seed
        Rectangle {
            x: parent.width * 0.28
            y: parent.height * 0.36
            width: parent.width * 0.12
            height: width
            radius: width / 2
            color: Theme.mascotInk
        }
        Rectangle {
            x: parent.width * 0.60
            y: parent.height * 0.36
            width: parent.width * 0.12
            height: width
            radius: width / 2
            color: Theme.mascotInk
        }
        Rectangle {
            x: parent.width * 0.35
            y: parent.height * 0.62
            width: parent.width * 0.30
            height: parent.height * 0.07
            radius: height / 2
            color: Theme.mascotInk
        }
    }
}
