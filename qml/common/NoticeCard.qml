import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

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
        spacing: 4
        Label {
            id: body
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
        }
        Button {
            objectName: card.objectName + "Dismiss"
            Layout.alignment: Qt.AlignRight
            text: "Понятно"
            flat: true
            onClicked: card.dismissed()
        }
    }
}
