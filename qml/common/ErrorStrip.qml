import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// The current error of a form in a tinted box; takes no room while the text is empty.
Rectangle {
    id: strip
    property string text: ""
    property alias textObjectName: label.objectName

    Layout.fillWidth: true
    Layout.bottomMargin: Theme.spaceM
    visible: text.length > 0
    implicitHeight: label.implicitHeight + 2 * Theme.spaceM
    radius: Theme.radiusS
    color: Theme.errorStripFill
    border.color: Theme.errorStripEdge

    Label {
        id: label
        anchors.fill: parent
        anchors.leftMargin: Theme.spaceL
        anchors.rightMargin: Theme.spaceL
        anchors.topMargin: Theme.spaceM
        anchors.bottomMargin: Theme.spaceM
        text: strip.text
        color: Theme.error
        font.pixelSize: Theme.fontBody
        wrapMode: Text.WordWrap
    }
}
