import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// A notice the person reads and dismisses.
Frame {
    id: card
    property alias text: body.text
    property alias textObjectName: body.objectName
    signal dismissed()

    Layout.fillWidth: true
    visible: body.text.length > 0

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spaceXs
        Label {
            id: body
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
        TextButton {
            objectName: card.objectName + "Dismiss"
            Layout.alignment: Qt.AlignRight
            text: "Понятно"
            onClicked: card.dismissed()
        }
    }
}
